/*
 * Resolves names through the event loop against a hosts file in a temporary root and checks what
 * the callbacks receive. A test starts a query with an Answer as its user pointer, then runs the
 * loop until one of the callbacks has counted a result in it. On top of plain lookups, the tests
 * cover cancelling by name, steering away from addresses reported as failed, and starting a query
 * from inside a callback. The Answer must stay alive as long as its query is pending.
 */
#include "platform/dns_query.h"

#include "platform/inet.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Counters rather than flags, so a query answered twice, or both ways, is noticed.
struct Answer {
    int successes = 0;
    int failures = 0;
    uint32_t addr_be = 0;
    int error = 0;
};

void on_ok(uint32_t addr_be, void *user)
{
    auto *a = static_cast<Answer *>(user);
    a->successes++;
    a->addr_be = addr_be;
}

// The user pointer comes first here, but last in on_ok.
void on_fail(void *user, int error_type)
{
    auto *a = static_cast<Answer *>(user);
    a->failures++;
    a->error = error_type;
}

std::string dotted(uint32_t addr_be)
{
    char buf[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = addr_be;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

class DnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(inet_init(0), 0);
        // Besides plain entries the file has an alias with a trailing comment, a commented-out
        // line, an IPv6 address, an invalid address, a mixed-case name and one name with two
        // addresses. NamesTable and the "multi" test depend on this content and on the order of
        // the last two lines.
        root_.write("/etc/hosts", "# test hosts\n"
                                  "10.0.0.5\tcam.example cam   # the camera\n"
                                  "# 10.0.0.9 hidden.example\n"
                                  "::1 v6only\n"
                                  "not-an-address bogus\n"
                                  "10.0.0.6 Two.Example\n"
                                  "10.0.0.7 multi\n"
                                  "10.0.0.8 multi\n");
    }
    void TearDown() override { inet_init(0); }

    // Starts a query and runs the loop until it is answered.
    Answer resolve(const char *name)
    {
        Answer a;
        EXPECT_EQ(dns_query_start(name, on_ok, on_fail, &a), 0);
        // Never answered inside dns_query_start.
        EXPECT_EQ(a.successes + a.failures, 0);
        run_until([&] { return a.successes + a.failures > 0; });
        return a;
    }
    // Gives up after one second without reporting it; the caller's own expectations then fail.
    // Each pass waits in the loop for at most a short slice, so the condition is rechecked often.
    template <typename F> void run_until(F done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (!done() && std::chrono::steady_clock::now() < end)
            inet_run_once(10);
    }
    TempRoot root_;
};

TEST_F(DnsTest, NamesTable)
{
    struct Case {
        const char *name;
        const char *addr;   // nullptr: fails
        int error;
    };
    // Has to outlive the table, which keeps only a pointer to its characters.
    const std::string long_name(300, 'a');
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20", 0},
        {"0.0.0.0", "0.0.0.0", 0},
        {"localhost", "127.0.0.1", 0},
        {"LocalHost", "127.0.0.1", 0},
        {"cam.example", "10.0.0.5", 0},
        {"cam", "10.0.0.5", 0},
        {"CAM.EXAMPLE", "10.0.0.5", 0},
        {"two.example", "10.0.0.6", 0},
        {"multi", "10.0.0.7", 0},
        {"hidden.example", nullptr, DNS_ERR_NOT_FOUND},
        {"v6only", nullptr, DNS_ERR_NOT_FOUND},
        {"bogus", nullptr, DNS_ERR_NOT_FOUND},
        {"example.com", nullptr, DNS_ERR_NOT_FOUND},
        {"the camera", nullptr, DNS_ERR_NOT_FOUND},
        {"1.2.3.256", nullptr, DNS_ERR_NOT_FOUND},
        {"", nullptr, DNS_ERR_BAD_NAME},
        {long_name.c_str(), nullptr, DNS_ERR_BAD_NAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name).substr(0, 40));
        Answer a = resolve(c.name);
        if (c.addr) {
            EXPECT_EQ(a.successes, 1);
            EXPECT_EQ(a.failures, 0);
            EXPECT_EQ(dotted(a.addr_be), c.addr);
        } else {
            EXPECT_EQ(a.successes, 0);
            EXPECT_EQ(a.failures, 1);
            EXPECT_EQ(a.error, c.error);
        }
    }
}

TEST_F(DnsTest, NoHostsFileOnlyLiteralsResolve)
{
    TempRoot empty;   // a root without "/etc/hosts"
    EXPECT_EQ(resolve("cam.example").error, DNS_ERR_NOT_FOUND);
    EXPECT_EQ(dotted(resolve("10.1.2.3").addr_be), "10.1.2.3");
}

TEST_F(DnsTest, StopCancelsPendingQueriesOfThatName)
{
    Answer a1, a2, other;
    ASSERT_EQ(dns_query_start("cam.example", on_ok, on_fail, &a1), 0);
    ASSERT_EQ(dns_query_start("cam.example", on_ok, on_fail, &a2), 0);
    ASSERT_EQ(dns_query_start("unknown.example", on_ok, on_fail, &other), 0);
    // The case differs from the name the queries were started with, so the match has to ignore
    // case. One call must cancel both of them.
    EXPECT_EQ(dns_query_stop("CAM.example"), 0);
    // The unrelated query shows that the loop does deliver answers. The extra passes after it give
    // the cancelled ones a further chance to appear by mistake.
    run_until([&] { return other.failures > 0; });
    for (int i = 0; i < 3; i++)
        inet_run_once(5);
    EXPECT_EQ(a1.successes + a1.failures, 0);
    EXPECT_EQ(a2.successes + a2.failures, 0);
    EXPECT_EQ(other.failures, 1);
    EXPECT_EQ(other.error, DNS_ERR_NOT_FOUND);
    EXPECT_EQ(dns_query_stop("nothing.pending"), 0);
}

TEST_F(DnsTest, RefusesMissingArguments)
{
    Answer a;
    EXPECT_EQ(dns_query_start(nullptr, on_ok, on_fail, &a), -1);
    EXPECT_EQ(dns_query_start("cam", nullptr, nullptr, &a), -1);
    EXPECT_EQ(dns_query_stop(nullptr), -1);
}

TEST_F(DnsTest, FailedAddressIsAvoidedUntilFreed)
{
    EXPECT_EQ(dotted(resolve("multi").addr_be), "10.0.0.7");
    EXPECT_EQ(dns_response_update("multi", "10.0.0.7"), 0);
    EXPECT_EQ(dotted(resolve("multi").addr_be), "10.0.0.8");
    EXPECT_EQ(dns_response_update("multi", "10.0.0.8"), 0);
    // Every address failed: start again from the first.
    EXPECT_EQ(dotted(resolve("multi").addr_be), "10.0.0.7");
    EXPECT_EQ(dns_response_update("multi", "10.0.0.7"), 0);
    // Freeing the name forgets the failure just reported; otherwise the next lookup would give
    // 10.0.0.8.
    EXPECT_EQ(dns_query_free("multi"), 0);
    EXPECT_EQ(dotted(resolve("multi").addr_be), "10.0.0.7");
    // A text that is not an address is accepted without an error and leaves the choice of address
    // as it was.
    EXPECT_EQ(dns_response_update("multi", "garbage"), 0);
    EXPECT_EQ(dotted(resolve("multi").addr_be), "10.0.0.7");
}

// The member first must stay at the start: the test passes a Chain to on_fail too, which treats
// the pointer as an Answer.
struct Chain {
    Answer first;
    Answer second;
};

void chain_ok(uint32_t addr_be, void *user)
{
    auto *c = static_cast<Chain *>(user);
    on_ok(addr_be, &c->first);
    // A handler may start the next query.
    dns_query_start("two.example", on_ok, on_fail, &c->second);
}

TEST_F(DnsTest, HandlerStartsAnotherQuery)
{
    Chain c;
    ASSERT_EQ(dns_query_start("cam", chain_ok, on_fail, &c), 0);
    // The second query is started only by the first one's callback, so waiting for the second
    // covers both.
    run_until([&] { return c.second.successes > 0; });
    EXPECT_EQ(c.first.successes, 1);
    EXPECT_EQ(dotted(c.second.addr_be), "10.0.0.6");
}

} // namespace
