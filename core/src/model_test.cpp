/*
 * Pins down the JSON form of a scan from both sides: the exact text the writers give, and the
 * values or error messages that reading gives back. Two sample items, one with its optional
 * members filled in and one with them left out, feed a sample scan, and small helpers splice a
 * changed or missing member into its written text. Most reading cases therefore start from text
 * the writer made and damage one spot. Two more helpers run the parser and report an unexpected
 * success or failure themselves, so the tables of cases hold only inputs and expected results.
 * Error columns are worked out from the lengths of those spliced texts, so changing a sample or a
 * helper can move them.
 */
#include "model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "utf8.h"

namespace qv::model {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An item whose members all differ from their defaults, so a member lost in writing or reading
// shows up in a comparison. The texts must stay free of double quotes and the flags free of
// closing brackets, because item_with() finds the end of a value by looking for those characters.
Item full_item() {
  Item it;
  it.id = "/home/u/proj/target";
  it.path = "/home/u/proj/target";
  it.label = "proj \xC2\xB7 target";
  it.kind = "build-output";
  it.replace = Replace::Rebuild;
  it.back = "Rebuilt on the next build";
  // The largest 64-bit value. A reader that went through a signed integer or a double would not
  // give it back exactly.
  it.bytes = 18446744073709551615ull;
  it.frees = 123456789;
  it.idle_days = 41.75;
  it.why = "Not built for 41 days";
  it.lane = Lane::Suggestion;
  it.command = "rm -rf -- '/home/u/proj/target'";
  it.flags = {"uncommitted:3", "no-lockfile"};
  it.project = "proj";
  it.waiting = true;
  it.how = How::Delete;
  return it;
}

// The counterpart of full_item(): path, idle days and project stay absent, and why, flags and
// waiting keep their defaults, which exercises the null and empty forms.
Item tool_item() {
  Item it;
  it.id = "docker:images";
  it.label = "Docker images";
  it.kind = "docker";
  it.replace = Replace::Download;
  it.back = "Pulled again";
  it.bytes = 5;
  it.frees = 4;
  it.lane = Lane::Kept;
  it.command = "docker image prune -a -f";
  it.how = How::Tool;
  return it;
}

// Holds one present and one absent area path, and sets the members of the scan itself to something
// other than their defaults, so equality after a round trip means they were all carried over.
Scan full_scan() {
  Scan s;
  s.at = 1734300000;
  s.took_ms = 8123;
  // The values go by position: total, free, trash, snapshots. The last is the largest 32-bit
  // value; one more, 4294967296, must be refused and is tried among the errors.
  s.disk = DiskInfo{500'000'000'000, 42'000'000'000, 1'000, 4294967295u};
  s.items = {full_item(), tool_item()};
  s.media = {MediaFlag{"/home/u/Movies/a.mkv", 3'000'000'000, "Film", "A large video file"}};
  s.areas = {Area{"Photos", "/home/u/Pictures", 7}, Area{"Everything else", std::nullopt, 9}};
  s.denied = {"/home/u/Desktop", "/home/u/Documents"};
  s.full_disk_access = true;
  return s;
}

// A failure is recorded without ending the test, with the parser's message and the input, and the
// caller goes on with an empty scan.
Scan parse_ok(std::string_view text) {
  auto r = Scan::parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.status().message()) << "\n  in: " << text;
  return r ? *r : Scan{};
}

// Also checks that the status code is Corrupt, so each error case covers that without saying so.
// If the text is read after all, the empty result matches none of the expected messages.
std::string parse_error(std::string_view text) {
  auto r = Scan::parse(text);
  EXPECT_FALSE(r.has_value()) << "read without error: " << text;
  if (r) return "";
  EXPECT_EQ(r.status().code(), Code::Corrupt);
  return r.status().message();
}

// A stored scan whose single item is `item`, for errors inside an item.
std::string with_item(std::string_view item) {
  // The opening text is repeated as scan_head in the error test, which derives columns from its
  // length. Change both together.
  return std::string(
             R"({"at":1,"tookMs":2,"disk":{"total":3,"free":4,"trash":null,"snapshots":0},"items":[)") +
         std::string(item) + R"(],"media":[],"areas":[],"denied":[],"fullDiskAccess":false})";
}

// The item of full_item() with the member `key` given `value` (written in place).
std::string item_with(std::string_view key, std::string_view value) {
  // Works on the written text rather than on an Item, so that the value can be something an Item
  // could not hold, such as a wrong type, broken JSON or further members after a comma.
  std::string json;
  json::write_item(json, full_item());
  const std::string needle = "\"" + std::string(key) + "\":";
  // The quotes and the colon are part of the search, so only a key matches and not the same word
  // inside a value: "proj" alone also occurs in the id, the path and the label.
  const size_t at = json.find(needle);
  EXPECT_NE(at, std::string::npos) << key;
  const size_t start = at + needle.size();
  // Values of full_item() hold no commas outside strings except in "flags".
  size_t end = start;
  // Finds one past the end of the old value by its first character: a list ends at its first
  // closing bracket, a text at the next quote, and anything else (number, true, false) before the
  // next comma or brace. For "waiting" that spans the four letters of true.
  if (json[start] == '[') {
    end = json.find(']', start) + 1;
  } else if (json[start] == '"') {
    end = json.find('"', start + 1) + 1;
  } else {
    end = json.find_first_of(",}", start);
  }
  // With key lane and value {1:null}, the part "lane":"suggestion" becomes "lane":{1:null}, and
  // the text around it stays as it was.
  return json.substr(0, start) + std::string(value) + json.substr(end);
}

std::string item_without(std::string_view key) {
  // Setting the value to 0 first gives the member a known length, whatever it held, so it can be
  // erased by a plain search.
  std::string json = item_with(key, "0");
  const std::string member = ",\"" + std::string(key) + "\":0";
  const size_t at = json.find(member);
  // Takes the comma before the member along, which also works for the last one, how. The first
  // member, id, has no comma before it, so the lines below remove the one after it instead.
  if (at != std::string::npos) return json.erase(at, member.size());
  const std::string first = "\"" + std::string(key) + "\":0,";
  return json.erase(json.find(first), first.size());
}

// ---------------------------------------------------------------------------
// Writing

TEST(ScanJsonTest, WritesEveryKeyInOrderWithNullForAbsentValues) {
  // The expected text is written out in full because key order and the null for absent values
  // can't be seen by a round trip, where a reader that accepts any order would hide a change.
  Scan s;
  s.at = -17;
  s.took_ms = 3;
  s.disk = DiskInfo{10, 4, std::nullopt, 2};
  s.items = {tool_item()};
  s.areas = {Area{"Rest", std::nullopt, 1}};
  EXPECT_EQ(
      s.serialize(),
      R"({"at":-17,"tookMs":3,"disk":{"total":10,"free":4,"trash":null,"snapshots":2},)"
      R"("items":[{"id":"docker:images","path":null,"label":"Docker images","kind":"docker",)"
      R"("replace":"download","back":"Pulled again","bytes":5,"frees":4,"idleDays":null,)"
      R"("why":"","lane":"kept","command":"docker image prune -a -f","flags":[],)"
      R"("project":null,"waiting":false,"how":"tool"}],"media":[],)"
      R"("areas":[{"label":"Rest","path":null,"bytes":1}],"denied":[],"fullDiskAccess":false})");
}

TEST(ScanJsonTest, EscapesTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The text with a zero byte is built with its length, 11, since a plain literal would end at
  // that byte. In the last case FF and the lone lead byte C3 are repaired separately, giving two
  // replacement characters.
  const Case cases[] = {
      {"tab\there \"quoted\"", R"("tab\there \"quoted\"")"},
      {"back\\slash/solidus", R"("back\\slash/solidus")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("nul\0one\x01us\x1f", 11), R"("nul\u0000one\u0001us\u001f")"},
      {"\x7f stays", "\"\x7f stays\""},
      {"caf\xC3\xA9 \xF0\x9F\x93\x81", "\"caf\xC3\xA9 \xF0\x9F\x93\x81\""},
      // Invalid UTF-8 is repaired, so the text stays valid JSON.
      {"bad \xFF\xC3 end", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json::quoted(c.in), c.out);
}

// Plain ASCII runs are copied eight bytes at a time: a byte to escape or to
// check must be found at any place within or after such a run.
TEST(ScanJsonTest, EscapesWhereverTheByteStandsInALongText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Space, tilde and 7F sit next to the ranges that need work and must pass through unchanged. E2
  // 82 is the start of a three-byte character cut short and becomes a single replacement
  // character, not two.
  const Case specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"~", "~"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
  };
  for (const Case& c : specials) {
    // The filler is always 20 letters, split around the tested bytes. Offsets 0 to 20 put them at
    // each place of an eight-byte block, in a later block, and at the very start and end of the
    // text.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(20 - at, 'z');
      EXPECT_EQ(json::quoted(before + c.in + after), '"' + before + c.out + after + '"')
          << "byte " << static_cast<int>(static_cast<unsigned char>(c.in[0])) << " at " << at;
    }
  }
}

TEST(ScanJsonTest, IdleDaysIsShortestRoundTripAndNullWhenNotFinite) {
  // Covers the smallest and largest magnitudes, a fraction with no exact binary form, and negative
  // zero, whose sign has to survive.
  const double values[] = {0.1,
                           1.0 / 3.0,
                           41.75,
                           0.0,
                           -0.0,
                           1e-300,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           123456789012345678.0};
  for (double v : values) {
    Scan s;
    s.items = {tool_item()};
    s.items[0].idle_days = v;
    const Scan back = parse_ok(s.serialize());
    ASSERT_EQ(back.items.size(), 1u);
    ASSERT_TRUE(back.items[0].idle_days.has_value()) << v;
    const double got = *back.items[0].idle_days;
    // Compares the bytes because == calls 0.0 and -0.0 equal, which would let a lost sign pass.
    EXPECT_EQ(std::memcmp(&got, &v, sizeof v), 0) << "wrote " << s.serialize();
  }
  std::string out;
  // The round trips above would also accept 0.10000000000000001, so the shortest form needs its
  // own check.
  json::write_f64(out, 0.1);
  EXPECT_EQ(out, "0.1");

  // JSON has no text for these values. They are written as null and so come back as absent, which
  // is why they can't be part of the round trip above.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Scan s;
    s.items = {tool_item()};
    s.items[0].idle_days = v;
    const std::string text = s.serialize();
    EXPECT_THAT(text, HasSubstr(R"("idleDays":null)"));
    EXPECT_FALSE(parse_ok(text).items.at(0).idle_days.has_value());
  }
}

TEST(ScanJsonTest, FloatWriterIsShortestForThirtyTwoBits) {
  std::string out;
  // Widening 0.1f to a double before writing would give 0.10000000149011612, so this fails if the
  // writer goes through the 64-bit form.
  json::write_f32(out, 0.1f);
  out += ',';
  json::write_f32(out, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(out, "0.1,null");
}

// ---------------------------------------------------------------------------
// Round trips

TEST(ScanJsonTest, RoundTripsEveryField) {
  const Scan s = full_scan();
  const std::string text = s.serialize();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Scan's defaulted == compares member by member, down into the nested records, so a new member
  // is covered as soon as full_scan() gives it a value other than its default.
  EXPECT_EQ(parse_ok(text), s);
}

TEST(ScanJsonTest, RoundTripsEdgeScans) {
  struct Case {
    const char* name;
    Scan scan;
  };
  Scan empty;
  Scan negative;
  // The lowest value has no positive counterpart in 64 bits, so reading the digits first and
  // negating a signed result afterwards would overflow.
  negative.at = std::numeric_limits<int64_t>::min();
  Scan top;
  top.at = std::numeric_limits<int64_t>::max();
  top.took_ms = std::numeric_limits<uint64_t>::max();
  Scan texts;
  Item odd = tool_item();
  odd.label = "tab\t\"quote\" \\ /";
  // Ten bytes, with a zero byte after the third. The length keeps the part after it, and the round
  // trip shows that neither writing nor reading stops there.
  odd.why = std::string("nul\0inside", 10);
  odd.flags = {"", "keep-newest"};
  texts.items = {odd};
  const Case cases[] = {
      {"empty", empty}, {"negative at", negative}, {"maxima", top}, {"odd texts", texts}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ok(c.scan.serialize()), c.scan);
  }
  EXPECT_THAT(empty.serialize(), HasSubstr(R"("items":[],"media":[],"areas":[],"denied":[])"));
  EXPECT_THAT(negative.serialize(), StartsWith(R"({"at":-9223372036854775808,)"));
}

TEST(ScanJsonTest, InvalidUtf8IsWrittenRepairedAndReadsBack) {
  Scan s = full_scan();
  // Repair loses the original byte, so the scan read back is not equal to the one written. The
  // checks below compare the repaired texts instead of the whole scan.
  s.items[0].id = "/home/u/\xFFname";
  s.denied = {"/home/u/\xC3"};
  const std::string text = s.serialize();
  EXPECT_TRUE(utf8::is_valid(text));
  const Scan back = parse_ok(text);
  EXPECT_EQ(back.items[0].id, "/home/u/\xEF\xBF\xBDname");
  EXPECT_EQ(back.denied[0], "/home/u/\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------
// Reading what the writer never produces

TEST(ScanJsonTest, ReadsLenientForms) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Scan&)> check;
  };
  // Cases built from full_item() replace one member by text. A value may carry further members
  // behind it, which is how the unknown keys get in. The last case gives the records as arrays,
  // with values in member order instead of under keys.
  const Case cases[] = {
      {"missing how is none", with_item(item_without("how")),
       [](const Scan& s) { EXPECT_EQ(s.items[0].how, How::None); }},
      {"missing optionals are absent", with_item(item_without("path")),
       [](const Scan& s) { EXPECT_FALSE(s.items[0].path.has_value()); }},
      {"null optionals are absent", with_item(item_with("project", "null")),
       [](const Scan& s) { EXPECT_FALSE(s.items[0].project.has_value()); }},
      {"unknown key skipped whatever it holds",
       with_item(
           item_with("why", R"("w","extra":{"a":[1,-2.5e3,{"b":null}],"c":true},"more":"\u00e9")")),
       [](const Scan& s) {
         EXPECT_EQ(s.items[0].why, "w");
         // lane is written right after why, so its value shows that reading resumed at the proper
         // place behind the skipped members.
         EXPECT_EQ(s.items[0].lane, Lane::Suggestion);
       }},
      {"lane kept", with_item(item_with("lane", R"("kept")")),
       [](const Scan& s) { EXPECT_EQ(s.items[0].lane, Lane::Kept); }},
      {"enum object form", with_item(item_with("replace", R"( { "gone" : null } )")),
       [](const Scan& s) { EXPECT_EQ(s.items[0].replace, Replace::Gone); }},
      {"integer idle days", with_item(item_with("idleDays", "7")),
       [](const Scan& s) { EXPECT_EQ(s.items[0].idle_days, 7.0); }},
      {"exponent idle days", with_item(item_with("idleDays", "-1.5E+2")),
       [](const Scan& s) { EXPECT_EQ(s.items[0].idle_days, -150.0); }},
      {"underflowing idle days read as zero", with_item(item_with("idleDays", "1e-400")),
       [](const Scan& s) { EXPECT_EQ(s.items[0].idle_days, 0.0); }},
      {"escapes in strings", with_item(item_with("label", R"("\u00e9\ud83d\udcc1\/\"")")),
       [](const Scan& s) { EXPECT_EQ(s.items[0].label, "\xC3\xA9\xF0\x9F\x93\x81/\""); }},
      {"keys in any order and white space",
       "\r\n\t {\"fullDiskAccess\" : true ,\"denied\":[ ],\"areas\":[],\"media\":[],"
       "\"items\":[],\"disk\":{\"snapshots\":1,\"free\":2,\"total\":3},\"tookMs\":0,\"at\":-4}\n ",
       [](const Scan& s) {
         EXPECT_TRUE(s.full_disk_access);
         EXPECT_EQ(s.at, -4);
         // The input names the disk's keys in reverse and leaves out trash, so this checks
         // matching by key as well as the absent value.
         EXPECT_EQ(s.disk, (DiskInfo{3, 2, std::nullopt, 1}));
       }},
      {"array forms",
       R"([1,2,[3,4,null,5],[["id",null,"l","k","free","b",1,2,null,"w","map","c",[],null,false],)"
       R"(["id2","/p","l","k","gone","b",1,2,1.5,"w","active","c",["f"],"p",true,"trash"]],)"
       R"([["/m",1,"g","w"]],[["a",null,1]],["/d"],true])",
       [](const Scan& s) {
         ASSERT_EQ(s.items.size(), 2u);
         // The first array holds 15 values and stops before how, which then reads as None just as
         // a missing key does. The second gives all 16.
         EXPECT_EQ(s.items[0].how, How::None);
         EXPECT_EQ(s.items[0].lane, Lane::Map);
         EXPECT_EQ(s.items[1].how, How::Trash);
         EXPECT_EQ(s.items[1].path, "/p");
         EXPECT_EQ(s.disk.trash, std::nullopt);
         EXPECT_EQ(s.disk.snapshots, 5u);
         EXPECT_EQ(s.media[0].guess, "g");
         EXPECT_EQ(s.denied, std::vector<std::string>{"/d"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_ok(c.text));
  }
}

// ---------------------------------------------------------------------------
// Errors

TEST(ScanJsonTest, ErrorTextsNameTheProblemAndWhereReadingStopped) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The same opening that with_item() writes, 83 bytes long. An error at the 15th byte of the item
  // is thus reported at column 98, as in the short item array below.
  const std::string scan_head =
      R"({"at":1,"tookMs":2,"disk":{"total":3,"free":4,"trash":null,"snapshots":0},"items":[)";
  const size_t col = scan_head.size();  // columns of errors inside the single item start here
  // Kept as a variable because the case needs its length as well as its text. Columns count bytes,
  // not characters: the two-byte dot in the label counts as two.
  const std::string no_waiting = item_without("waiting");
  const std::string kept_upper = item_with("lane", R"("Kept")");
  // A number is judged in two steps. One that fits no 64-bit integer is "out of range", such as
  // 18446744073709551616 for bytes. One that fits, but not the member's type, is an "invalid
  // value": 9223372036854775808 is fine unsigned, yet too large for at. A repeated key is refused
  // once the key is read, before its value, hence column 12 in the duplicate case.
  const Case cases[] = {
      {"missing field, after the closing brace", with_item(no_waiting),
       "missing field `waiting` at line 1 column " + std::to_string(col + no_waiting.size())},
      {"missing field in declaration order", R"({"tookMs":1})",
       "missing field `at` at line 1 column 12"},
      {"missing field on a later line", "{\"at\":1,\n\"tookMs\":1}",
       "missing field `disk` at line 2 column 11"},
      {"duplicate field", R"({"at":1,"at":2})", "duplicate field `at` at line 1 column 12"},
      {"unknown variant", with_item(kept_upper),
       "unknown variant `Kept`, expected one of `planned`, `suggestion`, `map`, `active`, `kept`"
       " at line 1 column " +
           std::to_string(col + kept_upper.find("\"Kept\"") + 6)},
      {"unknown variant of replace", with_item(item_with("replace", R"("trash")")),
       "unknown variant `trash`, expected one of `free`, `rebuild`, `download`, `gone`"},
      {"unknown variant of how", with_item(item_with("how", R"("rm")")),
       "unknown variant `rm`, expected one of `none`, `delete`, `trash`, `tool`"},
      {"variant key not a string", with_item(item_with("lane", "{1:null}")),
       "invalid type: integer `1`, expected variant identifier"},
      {"variant key null", with_item(item_with("lane", "{null:null}")),
       "invalid type: null, expected variant identifier"},
      {"short item array", with_item(R"(["id",null,"l"])"),
       "invalid length 3, expected struct Item with 16 elements at line 1 column " +
           std::to_string(col + 15)},
      {"short scan array", "[1]",
       "invalid length 1, expected struct Scan with 8 elements at line 1 column 3"},
      {"short disk array", R"({"at":1,"tookMs":1,"disk":[1,2,null]})",
       "invalid length 3, expected struct DiskInfo with 4 elements"},
      {"short media array", R"([1,1,[1,1,null,0],[],[["/m",1,"g"]],[],[],true])",
       "invalid length 3, expected struct MediaFlag with 4 elements"},
      {"short area array", R"([1,1,[1,1,null,0],[],[],[["a",null]],[],true])",
       "invalid length 2, expected struct Area with 3 elements"},
      {"empty item array", with_item("[]"),
       "invalid length 0, expected struct Item with 16 elements"},
      {"long area array", R"([1,1,[1,1,null,0],[],[],[["a",null,1,2]],[],true])",
       "trailing characters at line 1 column 38"},
      {"scan as a number", "5",
       "invalid type: integer `5`, expected struct Scan at line 1 column 1"},
      {"scan as a string", R"("x")",
       R"(invalid type: string "x", expected struct Scan at line 1 column 3)"},
      {"item as null", with_item("null"), "invalid type: null, expected struct Item"},
      {"disk as true", R"({"at":1,"tookMs":1,"disk":true})",
       "invalid type: boolean `true`, expected struct DiskInfo"},
      {"media as a number", R"([1,1,[1,1,null,0],[],[-3],[],[],true])",
       "invalid type: integer `-3`, expected struct MediaFlag"},
      {"area as a string", R"([1,1,[1,1,null,0],[],[],["a"],[],true])",
       R"(invalid type: string "a", expected struct Area)"},
      {"required text as null", with_item(item_with("label", "null")),
       "invalid type: null, expected a string"},
      {"waiting as null", with_item(item_with("waiting", "null")),
       "invalid type: null, expected a boolean"},
      {"list as an object", with_item(item_with("flags", "{}")),
       "invalid type: map, expected a sequence"},
      {"snapshots too large",
       R"({"at":1,"tookMs":1,"disk":{"total":1,"free":1,"snapshots":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 68"},
      {"bytes negative", with_item(item_with("bytes", "-1")),
       "invalid value: integer `-1`, expected u64"},
      {"bytes fraction", with_item(item_with("bytes", "1.5")),
       "invalid type: floating point `1.5`, expected u64"},
      {"bytes exponent", with_item(item_with("bytes", "1e3")),
       "invalid type: floating point `1000.0`, expected u64"},
      {"bytes beyond 64 bits", with_item(item_with("bytes", "18446744073709551616")),
       "number out of range"},
      {"at beyond signed range", R"({"at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"at below signed range", R"({"at":-9223372036854775809})", "number out of range"},
      {"idle days beyond double", with_item(item_with("idleDays", "1e400")), "number out of range"},
      {"idle days as text", with_item(item_with("idleDays", R"("3")")),
       R"(invalid type: string "3", expected f64)"},
      {"trailing text", full_scan().serialize() + "\nx", "trailing characters at line 2 column 1"},
      {"two values", full_scan().serialize() + " {}", "trailing characters"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n", "EOF while parsing a value at line 2 column 0"},
      {"cut short", R"({"at":1,"tookMs")", "EOF while parsing an object at line 1 column 16"},
      {"unterminated string", R"({"at)", "EOF while parsing a string at line 1 column 4"},
      {"trailing comma", R"({"at":1,})", "trailing comma at line 1 column 9"},
      {"key not a string", R"({at:1})", "key must be a string at line 1 column 2"},
      {"missing colon", R"({"at" 1})", "expected `:` at line 1 column 7"},
      {"missing comma", R"({"at":1 "tookMs":1})", "expected `,` or `}` at line 1 column 9"},
      {"bad literal", R"({"at":1,"tookMs":1,"disk":nul})", "expected ident"},
      {"leading zero", R"({"at":01})", "invalid number at line 1 column 8"},
      {"bare minus", R"({"at":-})", "invalid number"},
      {"bad escape", R"({"a\q":1})", "invalid escape at line 1 column 5"},
      {"lone surrogate", R"({"\ud800":1})", "lone leading surrogate in hex escape"},
      {"raw control character", "{\"a\tb\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"invalid UTF-8 in a string", "{\"\xFF\":1}", "invalid unicode code point"},
      {"bad JSON inside a skipped value", with_item(item_with("why", R"("w","x":[1,])")),
       "trailing comma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = parse_error(c.text);
    // An expected text that names a position must match in full. Without one, the message must
    // begin with it and continue straight into the position, so a longer message than expected
    // still fails.
    if (c.error.find(" at line ") != std::string::npos) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_THAT(error, StartsWith(c.error + " at line "));
    }
  }
}

TEST(ScanJsonTest, DeepNestingFailsInsteadOfOverflowingTheStack) {
  for (const std::string opener : {"[", "{\"x\":"}) {
    std::string text = with_item(item_with("why", "\"w\",\"deep\":"));
    // Seven is the length of "deep": with its quotes and colon, so the openers land where that
    // member's value belongs. They are never closed; the depth limit has to be reported before the
    // end of the text matters.
    const size_t at = text.find("\"deep\":") + 7;
    std::string deep;
    // One opener is a list and the other an object with a member, so the limit is tested for both
    // kinds of nesting inside a value that is only skipped.
    for (int i = 0; i < 100000; ++i) deep += opener;
    text.insert(at, deep);
    EXPECT_THAT(parse_error(text), StartsWith("recursion limit exceeded at line 1 column "));
  }
  // A depth a stored scan could plausibly hold still reads.
  std::string nested = "1";
  // The 100 lists sit inside the item, the items list and the scan, 103 levels in all, so a limit
  // lowered to that or less breaks this.
  for (int i = 0; i < 100; ++i) nested = "[" + nested + "]";
  parse_ok(with_item(item_with("why", "\"w\",\"deep\":" + nested)));
}

// Every prefix and a few thousand byte flips of a real scan: an error or a
// scan, never a crash (the sanitizer build makes this meaningful).
TEST(ScanJsonTest, DamagedTextNeverCrashes) {
  const std::string text = full_scan().serialize();
  for (size_t n = 0; n < text.size(); ++n) {
    // The view ends inside a longer, valid text. A reader that ran past the given length would
    // find the rest and succeed, which the next line turns into a failure.
    auto r = Scan::parse(std::string_view(text).substr(0, n));
    ASSERT_FALSE(r.has_value()) << n;
    ASSERT_THAT(r.status().message(), HasSubstr(" at line 1 column "));
  }
  // A fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  const char noise[] = "{}[]\",:\\0123456789-+.eEtrufalsn \n\x80\xff";
  for (int round = 0; round < 5000; ++round) {
    std::string damaged = text;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Leaves out the literal's closing zero byte. A flip may hit the same place twice or write
      // the byte already there, so some rounds still read as a scan, and both results are
      // accepted.
      damaged[rng() % damaged.size()] = noise[rng() % (sizeof noise - 1)];
    }
    auto r = Scan::parse(damaged);
    if (!r) {
      // The noise includes a newline, so unlike for the prefixes the line number can be greater
      // than 1.
      ASSERT_THAT(r.status().message(), HasSubstr(" at line "));
    }
  }
}

TEST(ModelNamesTest, NamesAndMembersMapBothWays) {
  // These lists are written by hand: a new member of an enumeration has to be added here to be
  // covered.
  for (Replace r : {Replace::Free, Replace::Rebuild, Replace::Download, Replace::Gone}) {
    EXPECT_EQ(replace_from_name(name(r)), r);
  }
  for (Lane l : {Lane::Planned, Lane::Suggestion, Lane::Map, Lane::Active, Lane::Kept}) {
    EXPECT_EQ(lane_from_name(name(l)), l);
  }
  for (How h : {How::None, How::Delete, How::Trash, How::Tool})
    EXPECT_EQ(how_from_name(name(h)), h);
  // The loops only show that the two directions agree, and would pass if a name changed in both.
  // Literal names tie them to the stored text.
  EXPECT_EQ(name(Lane::Suggestion), "suggestion");
  EXPECT_EQ(name(How::Tool), "tool");
  EXPECT_EQ(lane_from_name("Kept"), std::nullopt);
  EXPECT_EQ(how_from_name(""), std::nullopt);
}

}  // namespace
}  // namespace qv::model
