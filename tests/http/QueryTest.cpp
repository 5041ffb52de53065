/*
 * Checks how a request target is split into a path and named arguments, how those arguments are
 * read back as flags, texts and numbers, and how a path's extension picks a content type. Parse
 * fills the Query, and the tests then look at its fields or hand its argument map to the static
 * readers. Values stay percent-encoded in that map and are decoded only by the readers, so a
 * caller taking a value straight from the map sees the escapes.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "qdrmhttp/server/MimeType.h"
#include "qdrmhttp/server/Query.h"

namespace {

using qdrm::http::Query;

TEST(Query, TakesTheTargetApart) {
    Query query;
    ASSERT_TRUE(query.Parse("/api/v1/hubs?Verbose&Port=3&port=4"));
    EXPECT_EQ(query.m_fullPath, "/api/v1/hubs");
    EXPECT_EQ(query.m_arguments.size(), 2u);
    // Without a value the argument holds the empty text.
    EXPECT_EQ(query.m_arguments.at("verbose"), "");
    // Names match in any case, so "Port=3" and "port=4" are one argument and the later value wins;
    // that is why the count above is 2 and not 3.
    EXPECT_EQ(query.m_arguments.at("PORT"), "4");
    EXPECT_EQ(query.m_arguments.begin()->first, "port");

    struct Case {
        const char* target;
        const char* path;
        const char* name;
        const char* value;
    };
    // Repeated leading slashes shrink to one, a value ends at a second "=" ("a=b=c" gives "b"),
    // and "%41" is kept undecoded.
    for (const Case& c : {Case{"//config", "/config", nullptr, nullptr}, Case{"/x?a=b=c", "/x", "a", "b"},
                          Case{"/x?a=", "/x", "a", ""}, Case{"/x?a=%41", "/x", "a", "%41"},
                          Case{"///", "/", nullptr, nullptr}}) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(query.Parse(c.target));
        EXPECT_EQ(query.m_fullPath, c.path);
        // A null name marks a target without arguments, where at() would have nothing to look up.
        if (c.name) {
            EXPECT_EQ(query.m_arguments.at(c.name), c.value);
        }
    }
    // The empty piece between the ampersands adds no argument. The count also shows that a new
    // parse replaces the old arguments: "verbose" and "port" from the first target are gone.
    ASSERT_TRUE(query.Parse("/x?a=1&&b=2"));
    EXPECT_EQ(query.m_arguments.size(), 2u);
}

TEST(Query, ABrokenEscapeLeavesTheQueryAsItWas) {
    Query query;
    ASSERT_TRUE(query.Parse("/x?a=%41"));
    EXPECT_EQ(query.m_decoded, "/x?a=A");
    // "%zz" has no hex digits and "%4" is cut short; either fails the whole parse, and the path
    // and arguments of "/x?a=%41" remain.
    EXPECT_FALSE(query.Parse("/y?b=%zz"));
    EXPECT_FALSE(query.Parse("/y?b=%4"));
    EXPECT_EQ(query.m_fullPath, "/x");
    EXPECT_EQ(query.m_arguments.at("a"), "%41");
    EXPECT_FALSE(query.Parse(""));
}

TEST(Query, ConsumesThePathSegmentBySegment) {
    Query query;
    ASSERT_TRUE(query.Parse("/api/v1/auth?x=1"));
    EXPECT_EQ(query.ConsumePath(), "api");
    EXPECT_EQ(query.ConsumePath(), "v1");
    EXPECT_EQ(query.ConsumePath(), "auth");
    // With the segments used up, the empty text marks the end; consuming leaves m_fullPath whole.
    EXPECT_EQ(query.ConsumePath(), "");
    EXPECT_EQ(query.m_fullPath, "/api/v1/auth");
}

TEST(Query, ReformsWithNewArgumentsFirst) {
    Query query;
    ASSERT_TRUE(query.Parse("/p?a=2&b=3"));
    // A new argument replaces the old one of its name: a=1 drops a=2 and keeps b=3.
    EXPECT_EQ(query.ReformQueryWithNewArguments({{"a", "1"}}), "/p?a=1&b=3");
    EXPECT_EQ(query.ReformQueryWithNewArguments({{"c", "9"}}), "/p?c=9&a=2&b=3");
    // An empty set drops the old arguments too, instead of leaving them unchanged.
    EXPECT_EQ(query.ReformQueryWithNewArguments({}), "/p");
}

TEST(Query, ReadsArgumentsAsFlagsAndTexts) {
    Query query;
    ASSERT_TRUE(query.Parse("/x?e&v=&t=true&f=false&o=yes&s=a%20b"));
    // The flag form takes an empty value, "=" or not, as true.
    for (const char* name : {"e", "v", "t"}) {
        bool flag = false;
        EXPECT_TRUE(Query::GetArgumentHelper(flag, query.m_arguments, name)) << name;
        EXPECT_TRUE(flag) << name;
    }
    bool flag = true;
    EXPECT_TRUE(Query::GetArgumentHelper(flag, query.m_arguments, "f"));
    EXPECT_FALSE(flag);
    flag = true;
    // "yes" is no flag value: the call fails, yet still sets the flag to false, so a caller's
    // default of true does not survive.
    EXPECT_FALSE(Query::GetArgumentHelper(flag, query.m_arguments, "o"));
    EXPECT_FALSE(flag);

    // The text form gives an empty value as it is.
    std::string text = "old";
    // The name matches in any case, and "a%20b" is decoded on reading.
    EXPECT_TRUE(Query::GetArgumentHelper(text, query.m_arguments, "S"));
    EXPECT_EQ(text, "a b");
    for (const char* name : {"e", "v"}) {
        text = "old";
        EXPECT_TRUE(Query::GetArgumentHelper(text, query.m_arguments, name)) << name;
        EXPECT_EQ(text, "") << name;
    }
    EXPECT_FALSE(Query::GetArgumentHelper(text, query.m_arguments, "missing"));
    EXPECT_EQ(text, "");
}

TEST(Query, ReadsNumbersOrSaysTheyAreNone) {
    using Number = Query::Number;
    struct Case {
        const char* value;  // null: absent
        std::int64_t min;
        std::int64_t max;
        Number outcome;
        std::int64_t number;
    };
    constexpr std::int64_t kMin = INT64_MIN, kMax = INT64_MAX;
    for (const Case& c : {
             Case{"12", 0, INT32_MAX, Number::Read, 12},
             // Only the leading digits count.
             Case{"12ab", 0, INT32_MAX, Number::Read, 12},
             Case{"%31%32", 0, INT32_MAX, Number::Read, 12},
             Case{"2147483647", 0, INT32_MAX, Number::Read, INT32_MAX},
             Case{"2147483648", 0, INT32_MAX, Number::NotANumber, 0},
             Case{"-1", 0, INT32_MAX, Number::NotANumber, 0},
             Case{"-1500", kMin, kMax, Number::Read, -1500},
             Case{"1700000000123", kMin, kMax, Number::Read, 1700000000123},
             Case{"99999999999999999999", kMin, kMax, Number::NotANumber, 0},
             Case{"abc", kMin, kMax, Number::NotANumber, 0},
             Case{"", kMin, kMax, Number::NotANumber, 0},
             Case{"-", kMin, kMax, Number::NotANumber, 0},
             Case{"+5", kMin, kMax, Number::NotANumber, 0},
             Case{" 5", kMin, kMax, Number::NotANumber, 0},
             Case{nullptr, kMin, kMax, Number::Absent, 0},
         }) {
        SCOPED_TRACE(c.value ? c.value : "<absent>");
        Query query;
        ASSERT_TRUE(query.Parse(std::string("/x?other=1") + (c.value ? std::string("&N=") + c.value : "")));
        // No case expects 77, so the 0 expected for NotANumber and Absent proves that ReadNumber
        // overwrites the number even then.
        std::int64_t number = 77;
        EXPECT_EQ(Query::ReadNumber(number, query.m_arguments, "n", c.min, c.max), c.outcome);
        EXPECT_EQ(number, c.number);
    }
}

TEST(MimeType, FollowsTheExtensionInAnyCase) {
    using qdrm::http::mime_type;
    EXPECT_EQ(mime_type("/styles.CSS"), "text/css");
    EXPECT_EQ(mime_type("/file.jpe"), "image/jpeg");
    // The dot in the directory "a.b" does not count, only the one in the last segment.
    EXPECT_EQ(mime_type("/a.b/openapi.json"), "application/json");
    EXPECT_EQ(mime_type("/x.svgz"), "image/svg+xml");
    EXPECT_EQ(mime_type("/x.js"), "application/javascript");
    // An unknown extension gets the same fallback as a path with none.
    EXPECT_EQ(mime_type("/data.bin"), "text/html");
    EXPECT_EQ(mime_type("/config"), "text/html");
    // An extension of one letter or of more than four is none.
    EXPECT_EQ(mime_type("/x.c"), "text/html");
    EXPECT_EQ(mime_type("/x.jsonx"), "text/html");
}

}  // namespace
