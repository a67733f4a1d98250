/*
 * Checks the host link's wire format in three layers: cutting a byte stream into length-prefixed
 * bodies, turning JSON documents into frames and bodies back into documents, and building the
 * envelopes that frames carry. A reader is fed through append() and asked through next(), one
 * result per call, so its tests vary how the bytes are split and what the four-byte header claims.
 * Encoded frames are decoded with the test host's collector or compared byte for byte with another
 * encoding. Envelope tests pass a fixed ts, which makes whole documents predictable apart from
 * their generated ids. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include "Services/HostLink/BridgeEnvelope.h"
#include "Services/HostLink/BridgeFrame.h"
#include "Services/HostLink/BridgeFrameReader.h"
#include "TestHostFrames.h"

using namespace pill;
using Json = nlohmann::json;
using Status = BridgeFrameReader::Status;

// The header states the body's true size. Tests that need a header at odds with its body call
// rawFrame directly.
static std::string frameOf(const std::string& body) {
    return testhost::rawFrame(static_cast<uint32_t>(body.size()), body);
}

TEST(BridgeFrameReader, CutsTwoFramesFromOneReadInOrder) {
    BridgeFrameReader reader;
    reader.append(frameOf(R"({"a":1})") + frameOf(R"({"b":2})"));
    auto first = reader.next();
    auto second = reader.next();
    EXPECT_EQ(first.status, Status::frame);
    EXPECT_EQ(first.body, R"({"a":1})");
    EXPECT_EQ(second.status, Status::frame);
    EXPECT_EQ(second.body, R"({"b":2})");
    // Asking an emptied reader is not an error: it reports needMore, and the zero below shows that
    // neither body nor header bytes of the cut frames stay behind.
    EXPECT_EQ(reader.next().status, Status::needMore);
    EXPECT_EQ(reader.bufferedBytes(), 0u);
}

TEST(BridgeFrameReader, FrameSplitAtEveryPointIsCutOnceWhenItsLastByteArrives) {
    const std::string frame = frameOf(R"({"kind":"event","name":"x"})");
    // Every pair of split points, the header included: three reads per frame.
    for (size_t a = 1; a < frame.size(); ++a) {
        // Starting b at a makes the middle append empty in some rounds, so asking again without
        // new bytes must also give needMore. The body here has 27 bytes and the frame 31, so both
        // splits run from 1 to 30.
        for (size_t b = a; b < frame.size(); ++b) {
            SCOPED_TRACE("splits at " + std::to_string(a) + " and " + std::to_string(b));
            BridgeFrameReader reader;
            reader.append(frame.substr(0, a));
            ASSERT_EQ(reader.next().status, Status::needMore);
            reader.append(frame.substr(a, b - a));
            ASSERT_EQ(reader.next().status, Status::needMore);
            reader.append(frame.substr(b));
            // The last append holds at least one byte, because b stays below the frame size. The
            // frame therefore cannot have been complete before this call.
            auto cut = reader.next();
            ASSERT_EQ(cut.status, Status::frame);
            // The first four bytes are the length header, which is not part of the cut body.
            ASSERT_EQ(cut.body, frame.substr(4));
            ASSERT_EQ(reader.next().status, Status::needMore);
        }
    }
}

TEST(BridgeFrameReader, LengthBoundsAreCheckedFromTheHeaderAlone) {
    struct Case {
        uint32_t length;
        Status expected;
    };
    // The bounds are inclusive: 1 and kMaxBodyLength pass, their outer neighbours 0 and
    // kMaxBodyLength + 1 fail. The two largest values would go wrong if the length were handled as
    // a signed number or had the header size added in 32 bits.
    const Case cases[] = {
        {0, Status::invalidLength},
        {1, Status::needMore},
        {BridgeFrame::kMaxBodyLength, Status::needMore},  // accepted: the body is awaited
        {BridgeFrame::kMaxBodyLength + 1, Status::invalidLength},
        {0x7FFFFFFF, Status::invalidLength},
        {0xFFFFFFFF, Status::invalidLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        BridgeFrameReader reader;
        // Only the four header bytes are fed. A rejection must thus come before any body byte, and
        // an accepted length can only lead to needMore.
        reader.append(testhost::rawFrame(c.length, ""));
        auto result = reader.next();
        EXPECT_EQ(result.status, c.expected);
        if (c.expected == Status::invalidLength) {
            // The refused length is handed back unchanged, so a caller can report it.
            EXPECT_EQ(result.length, c.length);
            reader.append(frameOf("{}"));  // nothing after an invalid length is cut
            EXPECT_EQ(reader.next().status, Status::invalidLength);
            // clear() is the way out of the invalid state: the same frame that was refused a
            // moment ago is cut after it.
            reader.clear();
            reader.append(frameOf("{}"));
            EXPECT_EQ(reader.next().status, Status::frame);
        }
    }
}

TEST(BridgeFrameReader, AcceptsABodyOfExactlySixteenMebibytes) {
    BridgeFrameReader reader;
    // The reader cuts by length and does not parse, so the filling is free to choose. Spaces
    // between two braces still make a valid JSON object.
    std::string body(BridgeFrame::kMaxBodyLength, ' ');
    body.front() = '{';
    body.back() = '}';
    const std::string frame = frameOf(body);
    // Holding back one byte shows that a body one short of the limit's full size is still awaited,
    // not cut early or refused.
    reader.append(frame.substr(0, frame.size() - 1));
    EXPECT_EQ(reader.next().status, Status::needMore);
    reader.append(frame.substr(frame.size() - 1));
    auto cut = reader.next();
    ASSERT_EQ(cut.status, Status::frame);
    EXPECT_EQ(cut.body.size(), BridgeFrame::kMaxBodyLength);
}

TEST(BridgeFrame, EncodesCompactJsonBehindABigEndianLength) {
    // nlohmann reads a braced list as an object when each element is a pair starting with a
    // string, and otherwise as an array. The payload is therefore {"x":[1,2]}.
    Json message{{"kind", "event"}, {"name", "n"}, {"payload", {{"x", {1, 2}}}}};
    auto frame = BridgeFrame::encode(message);
    ASSERT_TRUE(frame);
    // The frame is unpacked by the test host's collector, not by BridgeFrameReader, so an error
    // shared by the encoder and that reader could not hide here.
    testhost::FrameCollector collector;
    collector.add(frame->data(), frame->size());
    auto body = collector.nextBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, message.dump());
    // No key or value in the message contains a blank or a line break, so one found in the body
    // could only come from formatting.
    EXPECT_EQ(body->find(' '), std::string::npos);
    EXPECT_EQ(body->find('\n'), std::string::npos);
    EXPECT_EQ(Json::parse(*body), message);
}

// nlohmann's dump() writes NaN and infinity as null without complaint, so a non-finite number has
// to be found in the document itself or the host would receive a changed value.
TEST(BridgeFrame, RefusesWhatHasNoJsonForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Json deep = Json::object();
    Json* at = &deep;
    // The pointer walks down into each new object, leaving 1000 objects nested inside the outer
    // one. The NaN goes into the innermost, so a check of the upper levels alone would miss it.
    for (int i = 0; i < 1000; ++i) at = &((*at)["d"] = Json::object());
    (*at)["x"] = nan;
    struct Case {
        const char* what;
        Json message;
    };
    const Case cases[] = {
        {"NaN", Json{{"payload", {{"level", nan}}}}},
        {"infinity", Json{{"payload", Json::array({1.0, inf})}}},
        {"minus infinity", Json{{"v", -inf}}},
        {"NaN deep inside", deep},
        {"invalid UTF-8", Json{{"name", std::string("\xff\xfe")}}},
        {"not an object", Json::array({1, 2})},
        {"a string", Json("event")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(BridgeFrame::encode(c.message));
    }
    // Null, fractions and negative zero do have a JSON form. This guards against a refusal that is
    // too broad.
    EXPECT_TRUE(BridgeFrame::encode(Json{{"x", 1.5}, {"y", nullptr}, {"z", -0.0}}));
}

TEST(BridgeEnvelope, IdsAreFreshUpperCaseUuids) {
    // The pattern fixes the version digit 4 at the start of the third group and the variant digit
    // 8, 9, A or B at the start of the fourth. Lower-case hex digits do not match.
    const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = BridgeEnvelope::makeMessageId();
        ASSERT_TRUE(std::regex_match(id, uuid)) << id;
        // insert() reports false in second when the id was already there, so one repeat among the
        // thousand ends the test.
        ASSERT_TRUE(seen.insert(id).second);
    }
}

static std::set<std::string> keysOf(const Json& message) {
    std::set<std::string> keys;
    for (auto it = message.begin(); it != message.end(); ++it) keys.insert(it.key());
    return keys;
}

TEST(BridgeEnvelope, EveryKindHasExactlyItsKeys) {
    // The value does not fit in 32 bits, so a timestamp narrowed on its way into the document
    // would fail the comparison below.
    const int64_t ts = 1'700'000'123'456;
    using Keys = std::set<std::string>;
    const Keys base{"v", "id", "ts", "kind"};
    const std::string requestId = BridgeEnvelope::makeMessageId();
    // Takes a copy of the base keys for each case, leaving base itself as it is for ping and pong,
    // which carry nothing more.
    auto with = [&](std::initializer_list<std::string> extra) {
        Keys k = base;
        k.insert(extra);
        return k;
    };
    struct Case {
        const char* what;
        Json message;
        Keys keys;
        const char* kind;
    };
    const Case cases[] = {
        {"event without payload", BridgeEnvelope::event("a.b", std::nullopt, ts), with({"name"}), "event"},
        {"event with payload", BridgeEnvelope::event("a.b", Json{{"k", 1}}, ts), with({"name", "payload"}), "event"},
        {"request without payload", BridgeEnvelope::request(requestId, "r", std::nullopt, ts), with({"name"}), "request"},
        {"request with payload", BridgeEnvelope::request(requestId, "r", Json::object(), ts), with({"name", "payload"}),
         "request"},
        {"ok response", BridgeEnvelope::response("REQ", BridgeRequestReply::ok(), ts),
         with({"replyTo", "ok", "payload"}), "response"},
        {"error response", BridgeEnvelope::response("REQ", BridgeRequestReply::error("DB_ERROR", "m"), ts),
         with({"replyTo", "ok", "error"}), "response"},
        {"ping", BridgeEnvelope::ping(ts), base, "ping"},
        {"pong", BridgeEnvelope::pong(ts), base, "pong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing whole sets catches surplus keys too, for example a payload key holding null
        // where the payload should be left out.
        EXPECT_EQ(keysOf(c.message), c.keys);
        EXPECT_EQ(c.message["v"], 1);
        // nlohmann treats 1 and 1.0 as equal, so the comparison above would accept a
        // floating-point value. The type is checked separately for that reason, and likewise for
        // ts.
        EXPECT_TRUE(c.message["v"].is_number_integer());
        EXPECT_EQ(c.message["ts"], ts);
        EXPECT_TRUE(c.message["ts"].is_number_integer());
        EXPECT_EQ(c.message["kind"], c.kind);
        EXPECT_EQ(c.message["id"].get<std::string>().size(), 36u);
    }
    auto ok = BridgeEnvelope::response("REQ", BridgeRequestReply::ok(Json{{"chunkCount", 3}}), ts);
    EXPECT_EQ(ok["replyTo"], "REQ");
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["payload"], (Json{{"chunkCount", 3}}));
    // A response has an id of its own; the request's id appears only in replyTo.
    EXPECT_NE(ok["id"], "REQ");
    auto error = BridgeEnvelope::response("REQ", BridgeRequestReply::error("INVALID_PAYLOAD", "bad"), ts);
    EXPECT_EQ(error["ok"], false);
    EXPECT_EQ(error["error"], (Json{{"code", "INVALID_PAYLOAD"}, {"message", "bad"}}));
    // A successful reply without a payload still carries an empty object, whereas an event or
    // request without one leaves the key out.
    EXPECT_EQ(BridgeEnvelope::response("R", BridgeRequestReply::ok(), ts)["payload"], Json::object());
    // A request keeps the id its caller passes in, since the response is matched by it.
    EXPECT_EQ(BridgeEnvelope::request("ID-1", "r", std::nullopt, ts)["id"], "ID-1");
}

// A failure's text may carry bytes the helper did not choose (a store path that is not UTF-8): the reply
// still goes out, its code whole and those bytes replaced, so the request is answered.
TEST(BridgeEnvelope, AFailureWhoseTextIsNotUtf8IsStillAnswered) {
    const auto reply = BridgeEnvelope::response(
        "REQ", BridgeRequestReply::error("DISK_ERROR", "create /home/\xff\xfeuser/store: denied"), 1);
    const auto frame = BridgeFrame::encode(reply);
    // encode() refuses text that is not UTF-8, so a frame here shows that response() had already
    // replaced the bad bytes.
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(reply["error"]["code"], "DISK_ERROR");
    // Each of the two bad bytes becomes its own U+FFFD, written EF BF BD in UTF-8, and the text
    // around them is kept.
    EXPECT_EQ(reply["error"]["message"], "create /home/\xef\xbf\xbd\xef\xbf\xbduser/store: denied");
}

// An event written as text around a ready payload is byte for byte the frame of its document.
TEST(BridgeEnvelope, EventFrameFromPayloadTextIsTheDocumentsFrame) {
    struct Case {
        const char* what;
        std::string name;
        Json payload;
        int64_t ts;
    };
    const Case cases[] = {
        {"a level", "audio.level",
         Json{{"localSessionId", "s1"}, {"rms", 0.01234f}, {"peak", 1.0f}, {"isSpeech", true}, {"elapsedMs", 64}},
         1'700'000'123'456},
        {"an empty payload", "a.b", Json::object(), 0},
        {"a name and text to escape", "say \"hi\"\n", Json{{"s", "tab\t, quote \" and \u00e9"}}, 1},
        {"nested values and a negative time", "x", Json{{"a", Json::array({1, 2.5, nullptr, false})}, {"b", Json::object()}},
         -5},
        {"numbers at their edges", "n",
         Json{{"tiny", 1e-300}, {"zero", 0.0}, {"minus", -0.0}, {"big", 1e21}, {"int", INT64_MIN}, {"u", UINT64_MAX}},
         INT64_MAX},
    };
    const std::string id = BridgeEnvelope::makeMessageId();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json document = BridgeEnvelope::event(c.name, c.payload, c.ts);
        // event() generates a fresh id on each call. Overwriting it with the shared one is what
        // makes a byte-for-byte comparison possible.
        document["id"] = id;
        const auto expected = BridgeFrame::encode(document);
        ASSERT_TRUE(expected);
        // The payload goes in as finished text, while the name is raw and has to be escaped by
        // eventFrame, as the case with quotes and a line break demands.
        const auto frame = BridgeEnvelope::eventFrame(id, c.name, c.payload.dump(), c.ts);
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, *expected);
    }
    // A name that is not UTF-8 has no frame, as its document has none.
    EXPECT_FALSE(BridgeEnvelope::eventFrame(id, "\xc3", "{}", 0));
    // The byte C3 opens a two-byte UTF-8 sequence, and nothing follows it here.
    EXPECT_FALSE(BridgeFrame::encode(BridgeEnvelope::event("\xc3", Json::object(), 0)));
}

TEST(BridgeFrame, ParsesBodiesUpToTheNestingLimitAndNoDeeper) {
    // Alternates objects and arrays so that both kinds count towards the depth, and closes them in
    // reverse order. nested(3) gives {"k":[{"k":0}]}.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += (i % 2 == 0) ? R"({"k":)" : "[";
        text += "0";
        for (int i = depth - 1; i >= 0; --i) text += (i % 2 == 0) ? "}" : "]";
        return text;
    };
    const int limit = BridgeFrame::kMaxNestingDepth;
    auto atLimit = BridgeFrame::parseBody(nested(limit));
    ASSERT_TRUE(atLimit);
    EXPECT_TRUE(atLimit->is_object());
    EXPECT_FALSE(BridgeFrame::parseBody(nested(limit + 1)));
    // An input far past the limit has to come back as an ordinary refusal, without exhausting the
    // stack.
    EXPECT_FALSE(BridgeFrame::parseBody(nested(200000)));
    // Siblings do not add up: only depth counts.
    std::string wide = "{";
    // Builds 1000 members such as "k0":[[1]]. They open 2000 arrays in total, yet the text is only
    // three levels deep: the outer object and two arrays.
    for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":[[1]]";
    wide += "}";
    EXPECT_TRUE(BridgeFrame::parseBody(wide));
    // A body must be one JSON value and nothing else, so text after a complete object makes it
    // unusable.
    EXPECT_FALSE(BridgeFrame::parseBody("{\"a\":1} trailing"));
    EXPECT_FALSE(BridgeFrame::parseBody("not json"));
    EXPECT_EQ(*BridgeFrame::parseBody(R"({"kind":"ping","n":[1,2.5,null,true,"x"]})"),
              (nlohmann::json{{"kind", "ping"}, {"n", {1, 2.5, nullptr, true, "x"}}}));
}
