// The request engine's libcurl callbacks and description setters, without a server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "velmvfs/velmvfs_api_handler.h"

using VELMCloud::APIHandler;

namespace {

size_t Feed(const std::string& line, Json::Value* headers) {
    std::string copy(line);
    return APIHandler::WriteHeaderToJsonValue(&copy[0], 1, copy.size(), headers);
}

}  // namespace

TEST(EngineCallbacks, HeaderLines) {
    Json::Value h(Json::objectValue);
    EXPECT_EQ(Feed("HTTP/1.1 200 OK\r\n", &h), 17u);
    EXPECT_EQ(Feed("\r\n", &h), 2u);
    EXPECT_TRUE(h.empty());

    Feed("Content-Type: text/plain\r\n", &h);
    Feed("X-Empty:\r\n", &h);
    Feed("location: /next\r\n", &h);                 // HTTP/2 sends lower case
    Feed("X-Request-ID: a: b\r\n", &h);              // only the first colon separates
    Feed("CONTENT-type: application/json\r\n", &h);  // a later header of the same name replaces
    EXPECT_EQ(h["Content-Type"].asString(), "application/json");
    EXPECT_TRUE(h["X-Empty"].isString());
    EXPECT_EQ(h["X-Empty"].asString(), "");
    EXPECT_EQ(h["Location"].asString(), "/next");
    EXPECT_EQ(h["X-Request-Id"].asString(), "a: b");
    EXPECT_EQ(h.size(), 4u);
}

TEST(EngineCallbacks, WriteAndDebugCallbacks) {
    std::string out;
    char data[] = "abcdef";
    EXPECT_EQ(APIHandler::WriteToStrBuf(data, 2, 3, &out), 6u);
    EXPECT_EQ(out, "abcdef");
    EXPECT_EQ(APIHandler::MutedWriteCallback(data, 3, 2, nullptr), 6u);

    std::string dbg;
    char text[] = "hello";
    EXPECT_EQ(APIHandler::WriteToDebugStr(nullptr, CURLINFO_TEXT, text, 5, &dbg), 0);
    APIHandler::WriteToDebugStr(nullptr, CURLINFO_HEADER_IN, text, 5, &dbg);
    APIHandler::WriteToDebugStr(nullptr, CURLINFO_HEADER_OUT, text, 5, &dbg);
    APIHandler::WriteToDebugStr(nullptr, CURLINFO_DATA_IN, text, 5, &dbg);
    APIHandler::WriteToDebugStr(nullptr, CURLINFO_DATA_OUT, text, 5, &dbg);
    APIHandler::WriteToDebugStr(nullptr, CURLINFO_SSL_DATA_IN, text, 5, &dbg);
    EXPECT_EQ(dbg, "hello\n<= Recv header\n=> Send header\n<= Recv data\n=> Send data\n");
}

TEST(EngineSetters, DescriptionRules) {
    APIHandler api;
    ASSERT_TRUE(api.Init());
    EXPECT_FALSE(api.AddHeader("", "v"));
    EXPECT_FALSE(api.AddHeader("n", ""));
    EXPECT_FALSE(api.AddHeader(Json::Value(Json::arrayValue)));
    EXPECT_TRUE(api.AddHeader("Authorization", "Bearer one"));
    EXPECT_TRUE(api.AddHeader("Authorization", "Bearer two"));
    EXPECT_FALSE(api.AddGetParam("", true));
    EXPECT_TRUE(api.AddGetParam("flag", false));
    EXPECT_FALSE(api.AddPostParam(Json::Value("text")));
    EXPECT_FALSE(api.AddPostRawParam(Json::Value(Json::arrayValue)));
    EXPECT_FALSE(api.SetReqMethod(""));
    EXPECT_TRUE(api.SetRange(""));

    curl_slist* list = nullptr;
    ASSERT_TRUE(api.BuildHeaderParam(&list));
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->data, "Authorization: Bearer two");
    EXPECT_EQ(list->next, nullptr);
    curl_slist_free_all(list);

    Json::Value params(Json::objectValue);
    params["b"] = "x y/z";
    params["a"] = true;
    params["c"] = "";
    EXPECT_EQ(api.BuildParamString(params), "a=true&b=x%20y%2Fz&c=");
    EXPECT_EQ(api.BuildParamString(Json::Value(Json::objectValue)), "");
    EXPECT_EQ(api.EscapeURLString("ä&="), "%C3%A4%26%3D");

    // No handler installed: the retry questions answer no.
    EXPECT_FALSE(api.IsNeedRetry());
    EXPECT_EQ(api.GetRetrySleepTime(), 0u);
    EXPECT_FALSE(api.SetShareCurlHandler(nullptr));
}
