#include "errlog/errlog.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* rule;
    std::string message;
    std::string cleaned;
};

TEST(Clean, RemovesSecretsRuleByRule) {
    const Case cases[] = {
        {"private key block",
         "pem -----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY----- after",
         "pem (removed) after"},
        {"private key block without its end",
         "pem -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\nmore",
         "pem (removed)"},
        {"database address",
         "connect postgres://art:pw@db.example:5432/art failed",
         "connect postgres://(address removed) failed"},
        {"database address keeps the scheme's case",
         "at POSTGRESQL://x/y and mysql://h",
         "at POSTGRESQL://(address removed) and mysql://(address removed)"},
        {"user in another address",
         "fetch https://bob:hunter2@example.org/a failed",
         "fetch https://(removed)@example.org/a failed"},
        {"authorization header",
         "Authorization: Bearer abc.def",
         "Authorization: Bearer (removed)"},
        {"proxy authorization",
         "proxy-authorization: Basic dXNlcjpwYXNz",
         "proxy-authorization: Basic (removed)"},
        {"authorization without a scheme word",
         "Authorization: abc123",
         "Authorization: (removed)"},
        {"authorization in quoted JSON",
         R"({"Authorization": "Bearer xyz"})",
         R"x({"Authorization": "Bearer (removed)"})x"},
        {"cookie keeps names and separators",
         "Cookie: session=abc123; theme=dark",
         "Cookie: session=(removed); theme=(removed)"},
        {"set-cookie", "Set-Cookie: id=a3fWa; Path", "Set-Cookie: id=(removed); Path"},
        {"service key, long form", "used sk-ant-api03-abcdefgh now", "used (removed) now"},
        {"service key, short form", "used sk-abcdefghijklmnop now", "used (removed) now"},
        {"short text after the prefix stays", "used sk-abc now", "used sk-abc now"},
        {"code-hosting token", "push ghp_abcdefghij12 now", "push (removed) now"},
        {"fine-grained token", "push github_pat_11ABCDEFG0123 now", "push (removed) now"},
        {"web token", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln done", "jwt (removed) done"},
        {"cloud access key id", "id AKIAABCDEFGHIJKLMNOP done", "id (removed) done"},
        {"keyword with = always loses its value", "key=x", "key=(removed)"},
        {"short plain word after a bare keyword stays", "token: abc", "token: abc"},
        {"compound name loses it", "auth_token: abc", "auth_token: (removed)"},
        {"compound name in camel case loses it", "dbToken: abc", "dbToken: (removed)"},
        {"a whole keyword is no compound", "apiKey: abc", "apiKey: abc"},
        {"digits make a secret", "token: 12345", "token: (removed)"},
        {"a short number stays", "token: 42", "token: 42"},
        {"twenty characters make a secret", "token: abcdefghijklmnopqrst", "token: (removed)"},
        {"mixed case makes a secret", "token: AbcDefGhi", "token: (removed)"},
        {"a capitalised word stays", "token: Hello", "token: Hello"},
        {"special characters make a secret", "secret: a!b", "secret: (removed)"},
        {"quoted value", R"(password: "hunter")", "password: (removed)"},
        {"quoted keyword", R"("token": abc)", R"("token": (removed))"},
        {"bearer value after a keyword", "token: bearer abc", "token: (removed)"},
        {"password of several words up to a comma",
         "password: two words, x",
         "password: (removed), x"},
        {"password after one of the excuses stays",
         "wrong password: two words, x",
         "wrong password: two words, x"},
        {"excuse word read across white space",
         "Invalid \t password: two words, x",
         "Invalid \t password: two words, x"},
        {"a compound keyword is never excused",
         "wrong db_password: two words",
         "wrong db_password: (removed) words"},
        {"password alone at the end stays", "login password: hunter", "login password: hunter"},
        {"password before a line end stays", "password: hunter\nnext", "password: hunter\nnext"},
        {"bearer anywhere", "sent bearer abc.def-123 on", "sent bearer (removed) on"},
        {"basic anywhere", "Basic dXNlcg==", "Basic (removed)"},
        {"steps run in order",
         "password=hunter2 at postgres://u:p@h/db",
         "password=(removed) at postgres://(address removed)"},
        {"white space trimmed", "  \t nothing secret here \n ", "nothing secret here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(errlog::clean(c.message), c.cleaned);
    }
}

TEST(Clean, CutsAtTwoThousandCharactersAfterRedaction) {
    const std::string long_text(2001, 'a');
    EXPECT_EQ(errlog::clean("  " + long_text + "  "), std::string(2000, 'a') + "…");
    EXPECT_EQ(errlog::clean(std::string(2000, 'a')), std::string(2000, 'a'));
}

TEST(Clean, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(errlog::clean("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

TEST(Cut, CountsCharactersNotBytes) {
    EXPECT_EQ(errlog::cut("ééé", 3), "ééé");
    EXPECT_EQ(errlog::cut("éééé", 3), "ééé…");
    EXPECT_EQ(errlog::cut("", 0), "");
    EXPECT_EQ(errlog::cut("ab", 0), "…");
}

} // namespace
