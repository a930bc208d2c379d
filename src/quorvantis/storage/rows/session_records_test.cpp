#include "quorvantis/storage/rows/session_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/json_spans.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::SessionRecord;
using testing::at;
using testing::session_at;

constexpr std::string_view kStoredText = "SELECT record FROM session_records WHERE session_id = ?1";

// A session whose state and metadata hold the texts a splice could get wrong: escaped quotes,
// backslashes before quotes, brackets inside strings, non-ASCII.
SessionRecord bulky_session(const std::string& id, bool with_metadata) {
  auto record = session_at(id);
  record.state.notes["quote"] = "say \"}\" and ]\\";
  record.state.notes["slashes"] = std::string(3, '\\');
  record.state.notes["text"] = std::string(4096, 'x') + "\xc3\xa9";
  record.workspace = session::WorkspaceProvenanceRef::legacy("/work");
  record.title = "a \"title\"";
  if (with_metadata) record.metadata["nested"] = base::Json{{"list", {1, 2.5, "}\"{"}}, {"flag", true}};
  return record;
}

context::ResumableState replacement_state() {
  context::ResumableState state;
  state.started_at = at(9);
  state.notes["new"] = "{\"not\":\"json\"}";
  return state;
}

struct UpdateCase {
  const char* what;
  bool with_metadata;
  std::function<void(records::SessionUpdate&)> change;
  records::StoredState stored = records::StoredState::Kept;
};

const std::vector<UpdateCase>& update_cases() {
  static const std::vector<UpdateCase> cases = {
      {"status", true, [](records::SessionUpdate& u) { u.record.status = session::SessionStatus::archived; }},
      {"status without metadata", false,
       [](records::SessionUpdate& u) { u.record.status = session::SessionStatus::archived; }},
      {"runs", true,
       [](records::SessionUpdate& u) {
         u.record.active_run_id = core::RunId("r1");
         u.record.head_run_id = core::RunId("r1");
         u.record.revision = 7;
         u.record.updated_at = at(3);
       }},
      {"state", true, [](records::SessionUpdate& u) { u.replace_state(replacement_state()); }},
      {"state without metadata", false, [](records::SessionUpdate& u) { u.replace_state(replacement_state()); }},
      {"state left unread", true, [](records::SessionUpdate& u) { u.replace_state(replacement_state()); },
       records::StoredState::Replaced},
      {"state left unread without metadata", false,
       [](records::SessionUpdate& u) { u.replace_state(replacement_state()); }, records::StoredState::Replaced},
  };
  return cases;
}

// The bytes an update leaves, and whether it carried the stored members over undecoded.
struct UpdateOutcome {
  std::string text;
  bool carried = false;
};

UpdateOutcome update_through_split(testing::StoreFixture& f, const std::string& id,
                                   const std::function<void(records::SessionUpdate&)>& change,
                                   records::StoredState stored = records::StoredState::Kept) {
  UpdateOutcome outcome;
  {
    auto guard = f.store.lock().value();
    auto update = records::load_session_for_update(*guard, id, stored).value();
    // A state left unread is neither carried nor decoded.
    outcome.carried = stored == records::StoredState::Kept ? !update.stored_state.empty()
                                                           : update.stored_state.empty() && update.record.state.notes.empty();
    change(update);
    // The state is only lent to the encoder: the update keeps it.
    const auto state = base::to_json_text(update.record.state);
    EXPECT_TRUE(records::save_session_update(*guard, update).has_value());
    EXPECT_EQ(base::to_json_text(update.record.state), state);
  }
  outcome.text = f.text(std::string(kStoredText), id);
  return outcome;
}

std::string update_whole(testing::StoreFixture& f, const std::string& id,
                         const std::function<void(records::SessionUpdate&)>& change) {
  {
    auto guard = f.store.lock().value();
    records::SessionUpdate whole{.record = records::load_session_record(*guard, id).value()};
    change(whole);
    EXPECT_TRUE(records::save_session_record(*guard, whole.record).has_value());
  }
  return f.text(std::string(kStoredText), id);
}

void store_text(testing::StoreFixture& f, const std::string& id, const std::string& text) {
  EXPECT_EQ(f.execute("UPDATE session_records SET record = ?2 WHERE session_id = ?1", id, text), 1);
}

TEST(SessionUpdates, CarryBulkyMembersAndWriteTheBytesOfAWholeSave) {
  for (const auto& c : update_cases()) {
    SCOPED_TRACE(c.what);
    testing::StoreFixture f;
    const std::string id = std::string("s_") + c.what;
    {
      auto guard = f.store.lock().value();
      ASSERT_TRUE(records::save_session_record(*guard, bulky_session(id, c.with_metadata)).has_value());
    }
    const auto before = f.text(std::string(kStoredText), id);
    const auto split = update_through_split(f, id, c.change, c.stored);
    EXPECT_TRUE(split.carried);
    store_text(f, id, before);
    EXPECT_EQ(split.text, update_whole(f, id, c.change));
    EXPECT_NE(split.text, before);
  }
}

// A text this program did not write may change when encoded again (here a state member that is
// read but never written): it is decoded whole, and the update writes what a whole save writes.
TEST(SessionUpdates, DecodeWholeATextThisProgramDidNotWrite) {
  testing::StoreFixture f;
  const std::string id = "s_foreign";
  auto text = sqlite::serialize_json_record(bulky_session(id, true)).value();
  const auto state_at = text.find("\"state\":{") + std::string_view("\"state\":{").size();
  text.insert(state_at, "\"shell_env\":{\"A\":\"1\"},");
  ASSERT_TRUE(sqlite::deserialize_json_record<SessionRecord>(text).has_value());
  {
    auto guard = f.store.lock().value();
    ASSERT_TRUE(records::save_session_record(*guard, bulky_session(id, true)).has_value());
  }
  store_text(f, id, text);
  auto archive = [](records::SessionUpdate& u) { u.record.status = session::SessionStatus::archived; };
  const auto split = update_through_split(f, id, archive);
  EXPECT_FALSE(split.carried);
  EXPECT_EQ(split.text.find("shell_env"), std::string::npos);
  store_text(f, id, text);
  EXPECT_EQ(split.text, update_whole(f, id, archive));
}

// A session whose every member holds something: optional texts, references, cursors, runs.
SessionRecord full_session(const std::string& id) {
  auto record = bulky_session(id, true);
  record.owner_id = "owner \"o\"";
  record.profile = "p";
  record.revision = 42;
  record.status = session::SessionStatus::archived;
  record.environment_state = session::EnvironmentStateRef{
      .provider = "env", .reference = "ref", .revision = "3", .metadata = {{"zero", -0.0}, {"big", 1e300}}};
  record.stream_cursors.push_back(testing::cursor(stream::ReplayCursorFamily::display, "s", 7, at(2)));
  record.parent_session_id = core::SessionId("s_parent");
  record.head_run_id = core::RunId("r_head");
  record.head_success_run_id = core::RunId("r_ok");
  record.active_run_id = core::RunId("r_active");
  record.updated_at = at(5) + std::chrono::nanoseconds(123456789);
  return record;
}

// An update of a text the store wrote itself is read without decoding the text: it reads what
// decoding the text reads, the members it carries over are the text's own, and a text that does
// not read back as written (invalid UTF-8, a NaN) is decoded as any other.
TEST(SessionUpdates, AKeptTextReadsAsItsDecoding) {
  struct Case {
    const char* what;
    SessionRecord record;
  };
  auto lossy_title = full_session("s_lossy_title");
  lossy_title.title = "bad \xff byte";
  auto lossy_metadata = full_session("s_lossy_metadata");
  lossy_metadata.metadata["nan"] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"bulky", bulky_session("s_bulky", true)},
      {"bulky without metadata", bulky_session("s_bulky_bare", false)},
      {"every member", full_session("s_full")},
      {"lossy title", lossy_title},
      {"lossy metadata", lossy_metadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StoreFixture f;
    const auto id = c.record.session_id.str();
    {
      auto guard = f.store.lock().value();
      ASSERT_TRUE(records::save_session_record(*guard, c.record).has_value());
    }
    // First as a text it did not write, which an update decodes whole.
    store_text(f, id, f.text(std::string(kStoredText), id) + " ");
    for (const auto& change : update_cases()) {
      SCOPED_TRACE(change.what);
      update_through_split(f, id, change.change, change.stored);
      const auto text = f.text(std::string(kStoredText), id);
      auto guard = f.store.lock().value();
      const auto update = records::load_session_for_update(*guard, id).value();
      auto decoded = sqlite::deserialize_json_record<SessionRecord>(text).value();
      const auto located = sqlite::json_object_members(text, text.find("\"payload\":") + 10).value();
      const auto member = [&](std::string_view key) {
        const auto* found = sqlite::find_json_member(located, key);
        return found == nullptr ? std::string_view() : std::string_view(text).substr(found->value_begin,
                                                                                     found->value_end - found->value_begin);
      };
      if (!update.stored_state.empty()) {
        EXPECT_EQ(update.stored_state, member("state"));
        EXPECT_EQ(update.stored_metadata, member("metadata"));
        decoded.state = {};
        decoded.metadata = {};
      }
      EXPECT_EQ(update.record, decoded);
      EXPECT_EQ(base::to_json_text(update.record), base::to_json_text(decoded));
    }
  }
}

TEST(RecordText, LocatesTheMembersOfACompactObject) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // key, value text
    bool located = true;
  };
  const std::vector<Case> cases = {
      {R"({})", {}},
      {R"({"a":1,"b":"x\"}","c":{"d":[1,{"e":"]"}]},"f":null})",
       {{"a", "1"}, {"b", R"("x\"}")"}, {"c", R"({"d":[1,{"e":"]"}]})"}, {"f", "null"}}},
      {R"({"a":"\\","b":"\\\"\\"})", {{"a", R"("\\")"}, {"b", R"("\\\"\\")"}}},
      {R"({"a":-1.5e+3,"b":true})", {{"a", "-1.5e+3"}, {"b", "true"}}},
      {R"({"a":"open)", {}, false},
      {R"({"a":{"b":1})", {}, false},
      {R"({ "a":1})", {}, false},
      {R"({"a\"b":1})", {}, false},
      {R"([1])", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto members = sqlite::json_object_members(c.text);
    ASSERT_EQ(members.has_value(), c.located);
    if (!members) continue;
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& m : *members) {
      found.emplace_back(std::string(m.key), c.text.substr(m.value_begin, m.value_end - m.value_begin));
    }
    EXPECT_EQ(found, c.members);
  }
}

}  // namespace
}  // namespace quorvantis::storage
