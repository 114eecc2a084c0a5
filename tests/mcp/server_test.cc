/*
 * Calls mcp::handle_line directly with one request line at a time and checks the returned text, or
 * its absence, without a process or pipes. The table tests compare whole replies as strings, so
 * key order, number spelling and escapes count, and small helpers build the expected text around
 * an id. Where the protocol version matters, a test sends initialize and then tools/list on one
 * mcp::Session, since the version agreed in the first call shapes the second, and looks up fields
 * in the parsed replies instead.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/version.h"

namespace {

// The tail of an initialize reply that settled on 2024-11-05. Its last brace closes the response
// object itself, so the text put in front must open that object and nothing may follow.
const std::string INIT_RESULT =
    R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Tallyvex","version":")" + std::string(common::VERSION) + R"("}}})";
// The head of an error reply: it opens the response object and leaves it open after a comma.
// "error" stands before "id" because reply keys come in alphabetical order.
const std::string NOT_FOUND = R"({"error":{"code":-32601,"message":"method not found"},)";

// The id is JSON text pasted in as it is: init_reply("7") expects a number, while a string id has
// to bring its own quotes and escapes.
std::string init_reply(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0",)" + INIT_RESULT; }
// Supplies the rest of the object that NOT_FOUND leaves open, so error_reply("5") ends in
// "id":5,"jsonrpc":"2.0"}.
std::string error_reply(const std::string& id) { return NOT_FOUND + R"("id":)" + id + R"(,"jsonrpc":"2.0"})"; }
// The reply to a tool call that failed: its text, flagged as an error.
std::string tool_reply(const std::string& id, const std::string& escaped_text) {
  // A failed tool call is still a JSON-RPC result with isError inside it, not an error object like
  // NOT_FOUND. The text goes between the quotes unchanged, so it must already be escaped for JSON.
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + escaped_text +
         R"(","type":"text"}],"isError":true}})";
}

struct LineCase {
  const char* name;
  std::string line;
  // No value means that the line must get no reply, which is not the same as a reply with empty
  // text.
  std::optional<std::string> reply;
};

TEST(HandleLine, AnswersEachRequestLine) {
  // For a valid JSON object the id decides between silence and an error: {"id":5} gets "method not
  // found", {} gets nothing, and an explicit null id counts as present. The exception is
  // notifications/initialized, which stays unanswered even with an id. Integer ids come back
  // exactly up to 18446744073709551615; one more is echoed as a double, 1.8446744073709552e19.
  const LineCase cases[] = {
      {"initialize example", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Tallyvex","version":")" + std::string(common::VERSION) + R"("}}})"},
      {"unknown method", R"({"id":"a","method":"pong"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":"a","jsonrpc":"2.0"})"},
      {"ping", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"ping with params and a numeric id", R"({"id":12,"method":"ping","params":{"x":1}})",
       R"({"id":12,"jsonrpc":"2.0","result":{}})"},
      {"initialize ignores capabilities and jsonrpc",
       R"({"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{"x":1}},"jsonrpc":"1.0","id":7})",
       init_reply("7")},
      {"method is case-sensitive", R"({"id":2,"method":"Initialize"})", error_reply("2")},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {"initialized notification with id", R"({"id":9,"method":"notifications/initialized"})", std::nullopt},
      // Notifications (no id) get no reply, whatever their method.
      {"cancelled notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
       std::nullopt},
      {"unknown notification", R"({"method":"notifications/whatever"})", std::nullopt},
      {"ping notification", R"({"method":"ping"})", std::nullopt},
      {"tools/call notification", R"({"method":"tools/call","params":{"name":"nope"}})", std::nullopt},
      {"notification without a method", R"({"params":{}})", std::nullopt},
      {"notification with a non-string method", R"({"method":7})", std::nullopt},
      {"missing method", R"({"id":5})", error_reply("5")},
      {"method not a string", R"({"id":5,"method":["initialize"]})", error_reply("5")},
      {"empty object", "{}", std::nullopt},
      // Every kind of id comes back as it was sent.
      {"string id with escapes", R"({"id":"\u0001\u001f\b\t\n\f\r\"\\\/\u007f\u00e9","method":"initialize"})",
       init_reply("\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\x7f\xc3\xa9\"")},
      {"negative id", R"({"id":-42,"method":"initialize"})", init_reply("-42")},
      {"i64 min id", R"({"id":-9223372036854775808,"method":"initialize"})", init_reply("-9223372036854775808")},
      {"u64 max id", R"({"id":18446744073709551615,"method":"initialize"})", init_reply("18446744073709551615")},
      {"id past u64", R"({"id":18446744073709551616,"method":"initialize"})", init_reply("1.8446744073709552e19")},
      {"id below i64", R"({"id":-9223372036854775809,"method":"initialize"})", init_reply("-9.223372036854776e18")},
      {"fractional id", R"({"id":1.5,"method":"initialize"})", init_reply("1.5")},
      {"whole double id", R"({"id":1.0,"method":"initialize"})", init_reply("1.0")},
      {"exponent id", R"({"id":1E2,"method":"initialize"})", init_reply("100.0")},
      {"large double id", R"({"id":1e20,"method":"initialize"})", init_reply("1e20")},
      {"tiny double id", R"({"id":1.5e-7,"method":"initialize"})", init_reply("1.5e-7")},
      {"negative zero double id", R"({"id":-0.0,"method":"initialize"})", init_reply("-0.0")},
      {"bool id", R"({"id":true,"method":"initialize"})", init_reply("true")},
      {"null id", R"({"id":null,"method":"initialize"})", init_reply("null")},
      {"missing id", R"({"method":"initialize"})", std::nullopt},
      {"object id is key-sorted", R"({"id":{"b":[1,{"d":0,"c":"x"}],"a":null},"method":"initialize"})",
       init_reply(R"({"a":null,"b":[1,{"c":"x","d":0}]})")},
      {"array id", R"({"id":[3,"x",false,[]],"method":"initialize"})", init_reply(R"([3,"x",false,[]])")},
      {"last duplicate key wins", R"({"id":1,"method":"ping","id":2,"method":"initialize"})", init_reply("2")},
      // Lines that get no answer at all.
      {"empty line", "", std::nullopt},
      {"spaces and tabs", " \t  \t", std::nullopt},
      {"unicode white space", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8 \x0b", std::nullopt},
      {"trailing text", R"({"id":1,"method":"initialize"} x)", std::nullopt},
      {"two objects", R"({"id":1,"method":"initialize"}{"id":2,"method":"initialize"})", std::nullopt},
      {"truncated", R"({"id":1,"method":"initialize")", std::nullopt},
      {"syntax error", R"({id:1})", std::nullopt},
      {"number out of range", R"({"id":1e400,"method":"initialize"})", std::nullopt},
      {"lone surrogate", R"({"id":"\ud800","method":"initialize"})", std::nullopt},
      {"not utf-8", "{\"id\":\"\xff\",\"method\":\"initialize\"}", std::nullopt},
      {"unicode space around json", "\xc2\xa0{\"id\":1,\"method\":\"initialize\"}", std::nullopt},
      // Surrounding JSON white space (a CR left by a last line without LF too).
      {"json white space around", " \t{\"id\":1,\"method\":\"initialize\"} \r", init_reply("1")},
      // Values that are not objects have neither id nor method.
      {"batch array", R"([{"id":1,"method":"initialize"}])", error_reply("null")},
      {"bare number", "42", error_reply("null")},
      {"bare string", R"("initialize")", error_reply("null")},
      {"bare null", "null", error_reply("null")},
      // Tool calls that fail on their arguments, before any tool runs.
      {"call without params", R"({"id":4,"method":"tools/call"})", tool_reply("4", "error: unknown tool")},
      {"params not an object", R"({"id":4,"method":"tools/call","params":"validate"})",
       tool_reply("4", "error: unknown tool")},
      {"name not a string", R"({"id":4,"method":"tools/call","params":{"name":1}})",
       tool_reply("4", "error: unknown tool")},
      {"empty name", R"({"id":4,"method":"tools/call","params":{"name":""}})", tool_reply("4", "error: unknown tool")},
      {"tool name is case-sensitive", R"({"id":4,"method":"tools/call","params":{"name":"Validate"}})",
       tool_reply("4", "error: unknown tool")},
      {"validate without arguments", R"({"id":4,"method":"tools/call","params":{"name":"validate"}})",
       tool_reply("4", "error: ref_dir and other_dir required")},
      {"validate with only ref_dir",
       R"({"id":4,"method":"tools/call","params":{"name":"validate","arguments":{"ref_dir":"a"}}})",
       tool_reply("4", "error: ref_dir and other_dir required")},
      {"validate with a number dir",
       R"({"id":4,"method":"tools/call","params":{"name":"validate","arguments":{"ref_dir":"a","other_dir":5}}})",
       tool_reply("4", "error: ref_dir and other_dir required")},
      {"validate with string arguments",
       R"({"id":4,"method":"tools/call","params":{"name":"validate","arguments":"{\"ref_dir\":\"a\",\"other_dir\":\"b\"}"}})",
       tool_reply("4", "error: ref_dir and other_dir required")},
      {"bench with only input_dir",
       R"({"id":4,"method":"tools/call","params":{"name":"bench","arguments":{"input_dir":"in"}}})",
       tool_reply("4", "error: input_dir and output_dir required")},
      {"bench with a null output_dir",
       R"({"id":4,"method":"tools/call","params":{"name":"bench","arguments":{"input_dir":"in","output_dir":null,"backend":"gpu"}}})",
       tool_reply("4", "error: input_dir and output_dir required")},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the check below has the same source position for
    // each row.
    SCOPED_TRACE(c.name);
    // Two optionals are equal when both are empty or both hold the same bytes, so one check serves
    // silent and answered rows alike. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(mcp::handle_line(c.line), c.reply);
  }
}

TEST(HandleLine, ListsBothTools) {
  // Object keys are sorted but arrays keep their own order: other_dir comes before ref_dir under
  // "properties", while "required" still lists ref_dir first.
  const std::string tools =
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
      R"({"description":"Byte-compare outputs; the validator is the only authority that marks a run proven.",)"
      R"("inputSchema":{"properties":{"other_dir":{"type":"string"},"ref_dir":{"type":"string"}},)"
      R"("required":["ref_dir","other_dir"],"type":"object"},"name":"validate"},)"
      R"({"description":"Run the CPU or vendor-neutral GPU tier and write byte-exact outputs.",)"
      R"("inputSchema":{"properties":{"backend":{"type":"string"},"input_dir":{"type":"string"},)"
      R"("output_dir":{"type":"string"}},"required":["input_dir","output_dir"],"type":"object"},"name":"bench"}]}})";
  // No initialize precedes this call and no session is passed, so the expected list is the plain
  // form that a 2024-11-05 client gets, without annotations, output schemas or argument
  // descriptions.
  EXPECT_EQ(mcp::handle_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"), tools);
}

TEST(HandleLine, RepeatedInitializeGetsTheSameAnswer) {
  const std::string line = R"({"id":1,"method":"initialize"})";
  const auto first = mcp::handle_line(line);
  // Without this stop, two missing replies would compare equal below and the test could pass with
  // initialize never answered.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(mcp::handle_line(line), first);
  // Another method in between must be answered too, and must leave the next initialize reply the
  // same byte for byte.
  EXPECT_EQ(mcp::handle_line(R"({"id":1,"method":"tools/list"})").has_value(), true);
  EXPECT_EQ(mcp::handle_line(line), first);
}

nlohmann::json parsed(const std::optional<std::string>& line) {
  EXPECT_TRUE(line.has_value());
  // A missing reply has already been recorded as a failure, so the empty optional is not
  // dereferenced. Looking up the tool list in the null value gives null again, whose size of 0
  // then fails the callers' check for two tools.
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

// The server answers the version the client asks for when it speaks it, the
// newest otherwise, and the oldest to a client that names none; the session
// keeps it for the tool list.
TEST(HandleLine, NegotiatesTheProtocolVersion) {
  struct Row {
    const char* requested;  // JSON text of params.protocolVersion, or nullptr for no params
    const char* answered;
    bool described;     // tools carry argument descriptions and annotations
    bool typed;         // tools declare an output schema
  };
  // A version string the server does not speak gets 2025-06-18 whether it is later (2025-11-25) or
  // earlier (2024-10-07) than the known ones. A value that is not a string, such as 7, is treated
  // like no version at all. The two flags differ only for 2025-03-26, which has descriptions but
  // no output schema.
  const Row rows[] = {
      {nullptr, "2024-11-05", false, false},
      {R"("2024-11-05")", "2024-11-05", false, false},
      {R"("2025-03-26")", "2025-03-26", true, false},
      {R"("2025-06-18")", "2025-06-18", true, true},
      {R"("2025-11-25")", "2025-06-18", true, true},
      {R"("2024-10-07")", "2025-06-18", true, true},
      {"7", "2024-11-05", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.requested ? r.requested : "none");
    // A new session for each row keeps the version agreed in one row from reaching the next.
    mcp::Session session;
    // The requested text is pasted in without added quotes, so the row "7" sends
    // ,"params":{"protocolVersion":7} with a number, and a null pointer leaves params out
    // entirely.
    const std::string params =
        r.requested ? std::string(R"(,"params":{"protocolVersion":)") + r.requested + "}" : std::string();
    const auto init = parsed(mcp::handle_line(R"({"id":1,"method":"initialize")" + params + "}", session));
    EXPECT_EQ(init["result"]["protocolVersion"], r.answered);
    // Must come after initialize on the same session, or the list would not reflect the version
    // just agreed. The declaration copies the array, so it outlives the temporary reply it is
    // taken from.
    const auto tools = parsed(mcp::handle_line(R"({"id":2,"method":"tools/list"})", session))["result"]["tools"];
    // Stops on a wrong count, because an empty list would skip the loop below and pass unchecked.
    ASSERT_EQ(tools.size(), 2u);
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool["name"].dump());
      // Comparing with the flag tests both directions: the field must appear for the versions that
      // have it and be absent for the others.
      EXPECT_EQ(tool.contains("annotations"), r.described);
      EXPECT_EQ(tool.contains("outputSchema"), r.typed);
      for (const auto& [name, property] : tool["inputSchema"]["properties"].items()) {
        EXPECT_EQ(property.contains("description"), r.described) << name;
      }
    }
  }
}

// What a model reads about the tools under the newer versions: the files
// each one reads and writes, the accepted backends, the optional run
// settings and the tools' effects.
TEST(HandleLine, DescribesTheToolsToNewerClients) {
  mcp::Session session;
  (void)mcp::handle_line(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", session);
  const auto tools = parsed(mcp::handle_line(R"({"id":2,"method":"tools/list"})", session))["result"]["tools"];
  // The fixed indexes below need both elements to exist.
  ASSERT_EQ(tools.size(), 2u);
  const auto& validate = tools[0];
  const auto& bench = tools[1];
  EXPECT_EQ(validate["name"], "validate");
  EXPECT_EQ(bench["name"], "bench");
  // Looks for the file names inside the description, so its wording may change as long as the
  // names stay.
  for (const char* file : {"final_balances.csv", "summary_report.csv"}) {
    EXPECT_NE(validate["description"].get<std::string>().find(file), std::string::npos) << file;
  }
  for (const char* file : {"balances.csv", "transactions.csv", "final_balances.csv", "summary_report.csv"}) {
    EXPECT_NE(bench["description"].get<std::string>().find(file), std::string::npos) << file;
  }
  const auto& args = bench["inputSchema"]["properties"];
  // JSON arrays compare in order, so the backends must be listed in this sequence as well as be
  // complete.
  EXPECT_EQ(args["backend"]["enum"], nlohmann::json({"cpu", "gpu", "cuda"}));
  EXPECT_EQ(args["strict"]["type"], "boolean");
  EXPECT_EQ(args["adapter"]["type"], "integer");
  // With only the two directories required, backend, strict and adapter stay optional for the
  // client.
  EXPECT_EQ(bench["inputSchema"]["required"], nlohmann::json({"input_dir", "output_dir"}));
  // Pairs that each start with a string build a JSON object. It is compared whole, so a further
  // hint on validate would fail here, whereas the bench hints below are checked one by one.
  EXPECT_EQ(validate["annotations"], nlohmann::json({{"readOnlyHint", true}, {"openWorldHint", false}}));
  EXPECT_EQ(bench["annotations"]["destructiveHint"], true);
  EXPECT_EQ(bench["annotations"]["idempotentHint"], true);
  EXPECT_EQ(bench["annotations"]["readOnlyHint"], false);
  EXPECT_EQ(validate["outputSchema"]["required"], nlohmann::json({"differences", "identical"}));
  // The seconds field is an object of its own, and its schema must require these three timings in
  // this order.
  EXPECT_EQ(bench["outputSchema"]["properties"]["seconds"]["required"],
            nlohmann::json({"balances", "aggregate", "write"}));
}

// Arrays and objects may nest 128 levels; one more makes the line invalid.
TEST(HandleLine, NestingLimitIs128Levels) {
  // The object around params is itself one level, so nested_params(127) reaches 128 levels and
  // nested_params(128) reaches 129.
  auto nested_params = [](int arrays) {
    return R"({"id":1,"method":"initialize","params":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
  };
  auto nested_id = [](int objects) {
    std::string id = "0";
    // Wraps from the inside out: two rounds turn 0 into {"k":{"k":0}}. The number in the middle
    // adds no level.
    for (int i = 0; i < objects; ++i) id = R"({"k":)" + id + "}";
    return id;
  };
  // Params that are an array name no protocol version, so the reply is the plain 2024-11-05 one.
  EXPECT_EQ(mcp::handle_line(nested_params(127)), init_reply("1"));
  EXPECT_EQ(mcp::handle_line(nested_params(128)), std::nullopt);
  // With no object around them, 128 arrays are just within the limit. The line parses, and being
  // no object it is answered with a null id; one array more gives silence instead of an error.
  EXPECT_EQ(mcp::handle_line(std::string(128, '[') + std::string(128, ']')), error_reply("null"));
  EXPECT_EQ(mcp::handle_line(std::string(129, '[') + std::string(129, ']')), std::nullopt);
  // The echoed id keeps all of its 127 levels.
  EXPECT_EQ(mcp::handle_line(R"({"method":"initialize","id":)" + nested_id(127) + "}"), init_reply(nested_id(127)));
  // The object holding the id makes this 129 levels, so even a request with an id gets no reply.
  EXPECT_EQ(mcp::handle_line(R"({"method":"initialize","id":)" + nested_id(128) + "}"), std::nullopt);
}

}  // namespace
