// What --record takes, turned into the driver's connection string, and what
// a message may show of it.
#include <gtest/gtest.h>

#include "ctl/record/connection_string.h"

namespace qx17::ctl {
namespace {

TEST(RecordConnection, AUriBecomesTheInstalledDriversConnectionString) {
    const std::vector<std::string> debian = {"PostgreSQL ANSI", "PostgreSQL Unicode"};
    const std::vector<std::string> windows = {"SQL Server", "PostgreSQL ANSI(x64)",
                                              "PostgreSQL Unicode(x64)"};
    const struct {
        std::string given;
        std::vector<std::string> drivers;
        std::string expected;  // empty: refused
    } cases[] = {
        {"DSN=factory", {}, "DSN=factory"},
        {"Driver={PostgreSQL Unicode};Server=db1", {}, "Driver={PostgreSQL Unicode};Server=db1"},
        {"postgresql://line@db1:5432/qx17", debian,
         "Driver={PostgreSQL Unicode};Server=db1;Port=5432;Database=qx17;Uid=line"},
        {"postgresql://line@db1:5432/qx17", windows,
         "Driver={PostgreSQL Unicode(x64)};Server=db1;Port=5432;Database=qx17;Uid=line"},
        {"postgres://db1/qx17",
         {"PostgreSQL ANSI"},
         "Driver={PostgreSQL ANSI};Server=db1;Port=5432;Database=qx17"},
        {"postgresql://li%3Bne:p%40ss;w{ord}@[::1]:6000/q%20x?sslmode=require", debian,
         "Driver={PostgreSQL Unicode};Server=::1;Port=6000;Database={q x};Uid={li;ne};"
         "Pwd={p@ss;w{ord}}};SSLmode=require"},
        {"postgresql://line@db1:54x2/qx17", debian, ""},
        {"postgresql://line@db1/qx17?application_name=x", debian, ""},
        {"postgresql://li%zzne@db1/qx17", debian, ""},
        {"postgresql://line@db1/qx17", {"SQL Server"}, ""},
        {"", debian, ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<std::string> got = OdbcConnectionString(c.given, c.drivers, error);
        EXPECT_EQ(got.value_or(""), c.expected) << c.given;
        EXPECT_EQ(error.empty(), got.has_value()) << c.given << ": " << error;
    }
}

TEST(RecordConnection, AMessageNeverShowsAPassword) {
    const struct {
        std::string given;
        std::string shown;
    } cases[] = {
        {"DSN=factory", "DSN=factory"},
        {"Driver={PostgreSQL Unicode};Server=db1;Uid=line;Pwd=s3cret",
         "Driver={PostgreSQL Unicode};Server=db1;Uid=line;Pwd=***"},
        {"DSN=f;PASSWORD={a;b}}c};Port=1", "DSN=f;PASSWORD=***;Port=1"},
        {"postgresql://line:s3cret@db1/qx17", "postgresql://line:***@db1/qx17"},
        {"postgresql://line@db1/qx17", "postgresql://line@db1/qx17"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskedConnection(c.given), c.shown) << c.given;
    }
}

}  // namespace
}  // namespace qx17::ctl
