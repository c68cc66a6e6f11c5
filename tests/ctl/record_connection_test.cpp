// What --record takes, turned into the driver's connection string, and what
// a message may show of it.
#include <gtest/gtest.h>

#include "ctl/record/connection_string.h"

namespace qx17::ctl {
namespace {

// Every password below holds this; no message and no masked text may.
constexpr const char* kSecret = "s3cr";

TEST(RecordConnection, AUriBecomesTheInstalledDriversConnectionString) {
    const std::vector<std::string> debian = {"PostgreSQL ANSI", "PostgreSQL Unicode"};
    const std::vector<std::string> windows = {"SQL Server", "PostgreSQL ANSI(x64)",
                                              "PostgreSQL Unicode(x64)"};
    const std::string logs_off = ";CommLog=0;Debug=0";
    const struct {
        std::string given;
        std::vector<std::string> drivers;
        std::string expected;  // empty: refused
        std::string error;     // a part of the reason, when refused
    } cases[] = {
        {"DSN=factory", {}, "DSN=factory", ""},
        {" dsn = factory;Pwd=s3cr", {}, " dsn = factory;Pwd=s3cr", ""},
        {"FileDSN=/etc/qx17.dsn", {}, "FileDSN=/etc/qx17.dsn", ""},
        {"Driver={PostgreSQL Unicode};Server=db1",
         {},
         "Driver={PostgreSQL Unicode};Server=db1",
         ""},
        // Neither a data source nor a driver: the driver manager could only
        // say that no default driver is set up.
        {"Server=db1;Uid=line;Pwd=s3cr", {}, "", "names no data source (DSN=NAME), driver"},
        {"Server=db1;Pwd={DSN=s3cr}", {}, "", "names no data source"},
        {"DSNX=factory", {}, "", "names no data source"},
        {"factory", {}, "", "names no data source"},
        {" ", debian, "", "an empty connection string"},
        {"postgresql://line@db1:5432/qx17", debian,
         "Driver={PostgreSQL Unicode};Server=db1;Port=5432;Database=qx17;Uid=line" + logs_off, ""},
        {"postgresql://line@db1:5432/qx17", windows,
         "Driver={PostgreSQL Unicode(x64)};Server=db1;Port=5432;Database=qx17;Uid=line" + logs_off,
         ""},
        {"postgres://db1/qx17",
         {"PostgreSQL ANSI"},
         "Driver={PostgreSQL ANSI};Server=db1;Port=5432;Database=qx17" + logs_off,
         ""},
        {"postgresql://li%3Bne:p%40s3cr;w{ord}@[::1]:6000/q%20x?sslmode=require", debian,
         "Driver={PostgreSQL Unicode};Server=::1;Port=6000;Database={q x};Uid={li;ne};"
         "Pwd={p@s3cr;w{ord}}};SSLmode=require" +
             logs_off,
         ""},
        // A password as typed: its '?', '=', '@', ':', '/' and '#' belong to it.
        {"postgresql://line:se?s3cr=x@db1/qx17", debian,
         "Driver={PostgreSQL Unicode};Server=db1;Port=5432;Database=qx17;Uid=line;"
         "Pwd={se?s3cr=x}" +
             logs_off,
         ""},
        {"postgresql://line:a@b:s3cr/c#d?e@db1:6000/qx17?sslmode=require", debian,
         "Driver={PostgreSQL Unicode};Server=db1;Port=6000;Database=qx17;Uid=line;"
         "Pwd=a@b:s3cr/c#d?e;SSLmode=require" +
             logs_off,
         ""},
        {"postgresql://:s3cr@db1", debian,
         "Driver={PostgreSQL Unicode};Server=db1;Port=5432;Pwd=s3cr" + logs_off, ""},
        // Refused, and never with a piece of the user name or password.
        {"postgresql://line:s3cr?x=1@db1/qx17?application_name=x", debian, "",
         "only the parameter sslmode is understood, not 'application_name'"},
        {"postgresql://line:s3cr@db1/qx17?\x1b[2J=x", debian, "", "not this one"},
        {"postgresql://line:s3cr@db1:54x2/qx17", debian, "", "the port is not a number"},
        {"postgresql://line:s3cr@[::1/qx17", debian, "", "without its ']'"},
        {"postgresql://li%zzne:s3cr@db1/qx17", debian, "", "a broken %-escape before the '@'"},
        {"postgresql://line:s3cr%@db1/qx17", debian, "", "a broken %-escape before the '@'"},
        {"postgresql://line@db1/q%zzx", debian, "", "in the server or database name"},
        {"postgresql://line:s3cr@db1/qx17?sslmode=%z", debian, "", "in sslmode's value"},
        {"postgresql://line:s3cr@db1/qx17", {"SQL Server"}, "", "no PostgreSQL ODBC driver"},
        {"", debian, "", "an empty connection string"},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<std::string> got = OdbcConnectionString(c.given, c.drivers, error);
        EXPECT_EQ(got.value_or(""), c.expected) << c.given;
        EXPECT_EQ(error.empty(), got.has_value()) << c.given << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.given << ": " << error;
        EXPECT_EQ(error.find(kSecret), std::string::npos) << c.given << ": " << error;
        EXPECT_EQ(MaskedConnection(got.value_or("")).find(kSecret), std::string::npos) << c.given;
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
        {"DSN=f;PASSWORD={a;s3cr}}c};Port=1", "DSN=f;PASSWORD=***;Port=1"},
        {"DSN=f; pwd ={s3cr;x} y;junk;", "DSN=f; pwd =***;junk;"},
        {"DSN=f;Pwd={s3cr;never closed", "DSN=f;Pwd=***"},
        {"Driver={PostgreSQL Unicode};pqopt={password=s3cr}",
         "Driver={PostgreSQL Unicode};pqopt=***"},
        // A URI's user information, all of it, up to its last '@'.
        {"postgresql://line:s3cret@db1/qx17", "postgresql://***@db1/qx17"},
        {"POSTGRES://line:se?s3cr@x/y@db1/qx17?sslmode=require",
         "POSTGRES://***@db1/qx17?sslmode=require"},
        {"postgresql://line@db1/qx17", "postgresql://***@db1/qx17"},
        {"postgresql://db1/qx17", "postgresql://db1/qx17"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskedConnection(c.given), c.shown) << c.given;
    }
}

// Where the board says the rows go: the database and server, or the data
// source, never a password.
TEST(RecordConnection, ItsPlaceIsToldWithoutAPassword) {
    const struct {
        const char* given;
        const char* place;
    } cases[] = {
        {"Driver={PostgreSQL Unicode};Server=db1;Port=5433;Database=qx17;Uid=line;Pwd=s3cret",
         "database qx17 on db1:5433"},
        {"DSN=factory;Pwd=s3cret", "data source factory"},
        {"DSN=factory;Servername=db2;Database=qx17", "database qx17 on db2 (data source factory)"},
        {"Driver={PostgreSQL Unicode};Pwd={s3cret;Database=x}", "the record"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordPlace(c.given), c.place) << c.given;
    }
}

}  // namespace
}  // namespace qx17::ctl
