#include "guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zentravo::web::check;
using zentravo::web::GuardSettings;
using zentravo::web::RequestFacts;

TEST(SameToken, OnlyTheSameBytesMatch)
{
    EXPECT_TRUE(zentravo::web::sameToken("s3cret", "s3cret"));
    for (const char* other : {"", "s3cre", "s3crets", "S3cret", "s3cres"}) {
        EXPECT_FALSE(zentravo::web::sameToken(other, "s3cret")) << other;
    }
    EXPECT_FALSE(zentravo::web::sameToken(std::string("s3cret\0", 7), "s3cret"));
    EXPECT_FALSE(zentravo::web::sameToken("s3cret", std::string("s3cret\0", 7)));
}

struct Case {
    const char* what;
    bool changes;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> contentType;
    std::optional<std::string> token;
    int status;  // 0: allowed
};

void run(const GuardSettings& settings, const Case& c)
{
    RequestFacts facts{c.changes, c.host, c.origin, c.contentType, c.token};
    const auto refusal = check(settings, facts);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.what << (refusal ? ": " + refusal->reason : "");
}

TEST(Guard, LoopbackWithoutToken)
{
    const GuardSettings settings{"127.0.0.1", 8080, std::nullopt};
    const std::string json = "application/json";
    const Case cases[] = {
        {"a read", false, "127.0.0.1:8080", std::nullopt, std::nullopt, std::nullopt, 0},
        {"by name", false, "localhost:8080", std::nullopt, std::nullopt, std::nullopt, 0},
        {"by name, capitals", false, "LOCALHOST:8080", std::nullopt, std::nullopt, std::nullopt, 0},
        {"IPv6 loopback", false, "[::1]:8080", std::nullopt, std::nullopt, std::nullopt, 0},
        {"no Host", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 403},
        {"another port", false, "127.0.0.1:8081", std::nullopt, std::nullopt, std::nullopt, 403},
        {"a rebound name", false, "evil.example:8080", std::nullopt, std::nullopt, std::nullopt, 403},
        {"a POST of the page", true, "127.0.0.1:8080", "http://127.0.0.1:8080", json, std::nullopt, 0},
        {"a POST of no browser", true, "127.0.0.1:8080", std::nullopt, json, std::nullopt, 0},
        {"charset", true, "127.0.0.1:8080", std::nullopt, json + "; charset=utf-8", std::nullopt, 0},
        {"another origin", true, "127.0.0.1:8080", "http://evil.example", json, std::nullopt, 403},
        {"the other loopback name", true, "127.0.0.1:8080", "http://localhost:8080", json, std::nullopt, 403},
        {"https origin", true, "127.0.0.1:8080", "https://127.0.0.1:8080", json, std::nullopt, 403},
        {"null origin", true, "127.0.0.1:8080", "null", json, std::nullopt, 403},
        {"text/plain", true, "127.0.0.1:8080", "http://127.0.0.1:8080", "text/plain", std::nullopt, 415},
        {"a form", true, "127.0.0.1:8080", std::nullopt, "application/x-www-form-urlencoded", std::nullopt, 415},
        {"no type", true, "127.0.0.1:8080", std::nullopt, std::nullopt, std::nullopt, 415},
    };
    for (const Case& c : cases) {
        run(settings, c);
    }
}

TEST(Guard, TokenBeyondLoopback)
{
    const GuardSettings settings{"0.0.0.0", 8080, std::string("s3cret")};
    const std::string json = "application/json";
    const Case cases[] = {
        {"any name the host has", false, "plant-pc.example:8080", std::nullopt, std::nullopt, "s3cret", 0},
        {"no token", false, "plant-pc.example:8080", std::nullopt, std::nullopt, std::nullopt, 401},
        {"a wrong token", false, "plant-pc.example:8080", std::nullopt, std::nullopt, "s3cres", 401},
        {"a POST with it", true, "10.0.0.5:8080", "http://10.0.0.5:8080", json, "s3cret", 0},
        {"a POST from elsewhere", true, "10.0.0.5:8080", "http://evil.example", json, "s3cret", 403},
        {"a POST without it", true, "10.0.0.5:8080", "http://10.0.0.5:8080", json, std::nullopt, 401},
    };
    for (const Case& c : cases) {
        run(settings, c);
    }
}

}  // namespace
