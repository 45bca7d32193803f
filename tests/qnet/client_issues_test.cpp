// The issue tracker against the REST model: reports and their attachments (withdrawn when
// one fails), names that stay one path segment, downloads that never leave a half file under
// the final name, and the read forms.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qnet/client_reads.h"
#include "tests/qnet/client_harness.h"

namespace {
using qnet::Client;
namespace fs = std::filesystem;

// Runs issue operations one at a time on an Impl without a worker and checks both the result and
// the requests the model saw. Report, Get and the tests build a SessionOp, Run gives it a ticket
// and performs it, and the result is picked up from issue_results under that ticket. Which fields
// of the op are filled decides its form: a draft makes a report, a save path makes a download, and
// other requests are reads or plain calls. The model's log keeps the order of requests, which is
// how the tests prove that a failed report was withdrawn.
class QnetWorkerIssues : public ClientHarness {
 protected:
  void SetUp() override {
    Prepare(s, MakeOptions());
    auto [a, r] = api.Issue("Alpha");
    s.access_token = a;
    s.refresh_token = r;
  }
  Client::IssueResult Run(Client::Impl::SessionOp op) {
    op.ticket = ++ticket;
    op.kind = qnet::kIssue;
    // The ticket is copied first because the op is moved into the call below.
    const uint64_t t = op.ticket;
    s.PerformIssueOp(std::move(op));
    // Exactly one result must be filed under the ticket. It is an EXPECT because gtest's ASSERT
    // macros need a function that returns void.
    EXPECT_EQ(s.issue_results.count(t), 1u);
    return s.issue_results[t];
  }
  Client::IssueResult Report(Client::IssueDraft draft) {
    Client::Impl::SessionOp op;
    op.method = "POST";
    op.path = "/v1/issues";
    op.issue_draft = std::make_shared<const Client::IssueDraft>(std::move(draft));
    return Run(std::move(op));
  }
  // A non-empty save asks for a download to that path. The method can be replaced, so this helper
  // serves DELETE as well.
  Client::IssueResult Get(const std::string& path, const std::string& save = "",
                          const char* method = "GET") {
    Client::Impl::SessionOp op;
    op.method = method;
    op.path = path;
    op.save_path = save;
    return Run(std::move(op));
  }
  // Sources go into their own "files" folder, apart from the download destinations, and the full
  // local path is returned.
  std::string File(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / "files" / name;
    WriteWholeFile(p, bytes);
    return p.string();
  }
  // A created issue with one attachment, for the download tests.
  int64_t IssueWith(const std::string& name, const std::string& bytes) {
    Client::IssueDraft d;
    // The local file is called "src" whatever the attachment is called, so a name that comes back
    // right was taken from the draft.
    d.files = {{name, File("src", bytes)}};
    Client::IssueResult r = Report(d);
    EXPECT_TRUE(r.ok) << r.error;
    return r.issue.id;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const ApiLogEntry& e : api.Log()) out.push_back(e.method + " " + e.target);
    return out;
  }
  Client::Impl s;
  uint64_t ticket = 0;
};

TEST_F(QnetWorkerIssues, ReportWithoutAttachmentsSucceedsWithStatusZero) {
  Client::IssueDraft d;
  d.title_id = kTitle;
  d.game_version = "1.0";
  d.title = "Crash";
  d.summary = "it fell";
  d.steps = "jump";
  d.captured_at = "2026-12-19T10:00:00Z";
  d.system = R"({"gpu":"SwiftShader","cores":2})";
  const Client::IssueResult r = Report(d);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "");
  // The status stays 0 even though the POST was answered, so callers must judge a report by ok and
  // not by a 2xx status.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.issue.id, 1);
  EXPECT_EQ(r.issue.title, "Crash");
  EXPECT_EQ(r.issue.title_id, kTitle);
  EXPECT_TRUE(r.issue.mine);
  EXPECT_EQ(r.issue.gamertag, "Alpha");
  // The system text is parsed and written out again, which puts "cores" before "gpu" although the
  // draft had them the other way round.
  EXPECT_EQ(r.issue.system, R"({"cores":2,"gpu":"SwiftShader"})");
  // The title id travels as eight hex digits, and the system text is embedded as JSON rather than
  // as a quoted string.
  EXPECT_EQ(api.LastReport(),
            R"({"captured_at":"2026-12-19T10:00:00Z","game_version":"1.0","steps":"jump",)"
            R"("summary":"it fell","system":{"cores":2,"gpu":"SwiftShader"},"title":"Crash",)"
            R"("title_id":"4d5307a2"})");
  EXPECT_TRUE(seen.logs.empty());
}

// The test is whether the text parses, not whether it is an object, so "[1,2]" is sent. The four
// text fields go out even when empty, while an unset title id and capture time are left out.
TEST_F(QnetWorkerIssues, SystemTextThatIsEmptyOrNotJsonIsLeftOut) {
  struct Case {
    const char* system;
    const char* body;
  } cases[] = {
      {"", R"({"game_version":"","steps":"","summary":"","title":""})"},
      {"{broken", R"({"game_version":"","steps":"","summary":"","title":""})"},
      {"[1,2]", R"({"game_version":"","steps":"","summary":"","system":[1,2],"title":""})"},
  };
  for (const Case& c : cases) {
    Client::IssueDraft d;
    d.system = c.system;
    const Client::IssueResult r = Report(d);
    EXPECT_TRUE(r.ok) << c.system;
    EXPECT_EQ(api.LastReport(), c.body) << c.system;
  }
}

TEST_F(QnetWorkerIssues, EmptySecondAttachmentWithdrawsTheReport) {
  Client::IssueDraft d;
  // The length 8 is given explicitly because the text holds a NUL after "line", where a plain C
  // string would end.
  d.files = {{"log.txt", File("log.txt", std::string("line\0two", 8))},
             {"dump.bin", File("dump.bin", "")},
             {"never.txt", File("never.txt", "x")}};
  const Client::IssueResult r = Report(d);
  EXPECT_FALSE(r.ok);
  // The failure is local, so there is a code and a file name but no HTTP status.
  EXPECT_EQ(r.error, "unreadable_file");
  EXPECT_EQ(r.file, "dump.bin");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.issue.id, 0) << "the withdrawn issue is cleared";
  // The report is created first and the files follow in the draft's order. The empty file is
  // noticed before any request is made for it, the DELETE comes next, and never.txt is not tried.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"POST /v1/issues", "PUT /v1/issues/1/files/log.txt",
                                               "DELETE /v1/issues/1"}));
  EXPECT_FALSE(api.HasIssue(1));
  EXPECT_EQ(seen.logs, (std::vector<std::string>{"2 bug report not sent: unreadable_file"}));
}

TEST_F(QnetWorkerIssues, AttachmentNamesAreOneEncodedSegment) {
  // Seven bytes: a NUL, ff, a line break and a literal "%2F". They must arrive unchanged, since
  // escaping applies to the name and not to the contents.
  const std::string bytes("\x00\xff\r\n%2F", 7);
  Client::IssueDraft d;
  d.files = {{"../a b?.txt", File("a", bytes)}, {"plain-Name_1.~x", File("b", "b")}};
  const Client::IssueResult r = Report(d);
  ASSERT_TRUE(r.ok) << r.error;
  // The slash becomes %2F, so the leading dots cannot act as a step up to the parent folder. The
  // space and the question mark are escaped too, while the second name passes through as it is.
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"POST /v1/issues", "PUT /v1/issues/1/files/..%2Fa%20b%3F.txt",
                                      "PUT /v1/issues/1/files/plain-Name_1.~x"}));
  const std::map<std::string, std::string> stored = api.IssueFiles(1);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at("../a b?.txt"), bytes);
  EXPECT_EQ(stored.at("plain-Name_1.~x"), "b");
  for (const ApiLogEntry& e : api.Log())
    if (e.method == "PUT") {
      EXPECT_EQ(e.auth, "ok");
    }

  // The download path encodes the same way, so the name comes back whole.
  const fs::path out = dir / "got.bin";
  const Client::IssueResult got =
      Get("/v1/dev/issues/1/files/" + qnet::UrlEncode("../a b?.txt"), out.string());
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(ReadWholeFile(out), bytes);
}

TEST_F(QnetWorkerIssues, AttachmentFailures) {
  const fs::path folder = dir / "folder";
  fs::create_directories(folder);
  struct Case {
    const char* label;
    std::string local;
    const char* error;
    int64_t status;
  } cases[] = {
      {"missing file", (dir / "absent").string(), "unreadable_file", 0},
      {"a folder", folder.string(), "unreadable_file", 0},
  };
  for (const Case& c : cases) {
    // Cleared in each round so that the check for exactly one log line counts this row alone.
    seen.logs.clear();
    Client::IssueDraft d;
    d.files = {{"x", c.local}};
    const Client::IssueResult r = Report(d);
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_EQ(r.file, "x") << c.label;
    EXPECT_EQ(r.issue.id, 0) << c.label;
    EXPECT_EQ(seen.logs.size(), 1u) << c.label;
  }
  // The service refusing an upload: its code, its status, and the report withdrawn.
  api.Fault("PUT", "/v1/issues/3/files/big", {413, 1});
  // The two rows above used up issues 1 and 2, although both were withdrawn, so this report
  // becomes number 3, the one named in the fault's path. Adding or removing a row shifts that
  // number.
  Client::IssueDraft d;
  d.files = {{"big", File("big", "data")}};
  const Client::IssueResult r = Report(d);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "fault_413");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.file, "big");
  EXPECT_EQ(api.Count("DELETE", "/v1/issues/3"), 1);
  EXPECT_TRUE(seen.HasLog("2 bug report not sent: fault_413"));

  // A refused report is not withdrawn: nothing was created.
  api.Fault("POST", "/v1/issues", {500, 1, false});
  const Client::IssueResult refused = Report(Client::IssueDraft());
  // With no code to take over from the answer, the error is built from the status. Compare
  // "fault_413" above, which the service supplied.
  EXPECT_EQ(refused.error, "http_500");
  EXPECT_EQ(refused.status, 500);
  // The last request is still the POST, so no DELETE followed it.
  EXPECT_EQ(api.Log().back().method, "POST");
}

TEST_F(QnetWorkerIssues, DownloadsReplaceTheDestinationOnlyWhenComplete) {
  const int64_t id = IssueWith("f.bin", "new bytes");
  const std::string path = "/v1/dev/issues/" + std::to_string(id) + "/files/f.bin";
  struct Case {
    const char* label;
    // A function rather than a path, so that a row's files are created just before its own
    // download.
    std::function<fs::path()> setup;  // the destination
    bool ok;
  } cases[] = {
      {"fresh", [&] { return dir / "d1" / "out.bin"; }, true},
      {"over a file",
       [&] {
         WriteWholeFile(dir / "d2" / "out.bin", "old");
         return dir / "d2" / "out.bin";
       },
       true},
      {"over an empty folder",
       [&] {
         fs::create_directories(dir / "d3" / "out.bin");
         return dir / "d3" / "out.bin";
       },
       true},
      {"over a folder with a file",
       [&] {
         WriteWholeFile(dir / "d4" / "out.bin" / "keep", "k");
         return dir / "d4" / "out.bin";
       },
       false},
      {"into a missing folder", [&] { return dir / "none" / "out.bin"; }, false},
  };
  // The "fresh" row only names its path, so the folder has to exist by now. The last row shows
  // that a download does not create a missing folder.
  fs::create_directories(dir / "d1");
  for (const Case& c : cases) {
    const fs::path dest = c.setup();
    const Client::IssueResult r = Get(path, dest.string());
    EXPECT_EQ(r.ok, c.ok) << c.label;
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.label;
      EXPECT_EQ(r.path, dest.string()) << c.label;
      EXPECT_EQ(ReadWholeFile(dest), "new bytes") << c.label;
      // The bytes are collected in a ".part" file beside the destination and renamed at the end,
      // so a success leaves no such file behind.
      EXPECT_FALSE(fs::exists(dest.string() + ".part")) << c.label;
    } else {
      // A destination that cannot be replaced is reported as a local failure: the status is 0
      // although the service did deliver the bytes, and file names the destination.
      EXPECT_EQ(r.error, "unwritable_file") << c.label;
      EXPECT_EQ(r.file, dest.string()) << c.label;
      EXPECT_EQ(r.status, 0) << c.label;
      EXPECT_EQ(r.path, "") << c.label;
    }
  }
  // The refused rename leaves the folder and its file, and the finished ".part" beside it.
  EXPECT_EQ(ReadWholeFile(dir / "d4" / "out.bin" / "keep"), "k");
  EXPECT_EQ(ReadWholeFile(dir / "d4" / "out.bin.part"), "new bytes");

  const Client::IssueResult missing = Get("/v1/dev/issues/99/files/f.bin", (dir / "x").string());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "no_issue");
  EXPECT_EQ(missing.status, 404);
  // An error answer must leave no partial file either.
  EXPECT_FALSE(fs::exists(dir / "x.part"));
  EXPECT_TRUE(seen.logs.empty()) << "only reports log";
}

// An "issues" member of any type makes the answer a list: a string or null gives an empty one that
// still succeeds, and the id 4 next to the null is not read. Without that member the answer must
// be an object with a non-zero id, or the result is bad_response. That error keeps status 200 if
// the body was JSON, and has 0 if it was not.
TEST_F(QnetWorkerIssues, ReadForms) {
  const int64_t id = IssueWith("a.txt", "aaa");
  struct Case {
    const char* label;
    std::string script;  // "" = the model's own answer
    std::string path;
    bool ok;
    const char* error;
    int64_t status;
    size_t listed;
    int64_t issue;
  } cases[] = {
      {"model list", "", "/v1/issues?limit=10&offset=0", true, "", 200, 1, 0},
      {"model one", "", "/v1/dev/issues/" + std::to_string(id), true, "", 200, 0, id},
      {"issues a string", R"({"issues":"none"})", "/v1/dev/issues", true, "", 200, 0, 0},
      {"issues null", R"({"issues":null,"id":4})", "/v1/dev/issues", true, "", 200, 0, 0},
      {"no id", R"({"title":"x"})", "/v1/dev/issues", false, "bad_response", 200, 0, 0},
      {"id zero", R"({"id":0})", "/v1/dev/issues", false, "bad_response", 200, 0, 0},
      {"an array", R"([{"id":3}])", "/v1/dev/issues", false, "bad_response", 200, 0, 0},
      {"not json", "<html>", "/v1/dev/issues", false, "bad_response", 0, 0, 0},
  };
  for (const Case& c : cases) {
    if (!c.script.empty()) api.Script("GET", "/v1/dev/issues", 200, c.script);
    // The read form asks with GET whatever the op's method.
    const Client::IssueResult r = Get(c.path, "", "POST");
    EXPECT_EQ(api.Log().back().method, "GET") << c.label;
    EXPECT_EQ(r.ok, c.ok) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.issues.size(), c.listed) << c.label;
    EXPECT_EQ(r.issue.id, c.issue) << c.label;
  }
  api.Script("GET", "/v1/dev/issues", 0, "");
  const Client::IssueResult one = Get("/v1/dev/issues/" + std::to_string(id));
  // An ASSERT, because the lines below index the first file.
  ASSERT_EQ(one.issue.files.size(), 1u);
  EXPECT_EQ(one.issue.files[0].name, "a.txt");
  // The type is the general one even for a name ending in .txt.
  EXPECT_EQ(one.issue.files[0].content_type, "application/octet-stream");
  EXPECT_EQ(one.issue.files[0].size, 3);
}

// A change or a deletion is judged by its status alone. The PATCH answer fills in no issue, so a
// separate read has to confirm the new state.
TEST_F(QnetWorkerIssues, PlainFormsDoNotReadTheAnswer) {
  const int64_t id = IssueWith("a.txt", "aaa");
  const std::string path = "/v1/dev/issues/" + std::to_string(id);
  Client::Impl::SessionOp patch;
  patch.method = "PATCH";
  patch.path = path;
  patch.body = qnet::json::Value::Object();
  patch.body.Set("state", qnet::json::Value::String("fixed"));
  patch.has_body = true;
  const Client::IssueResult p = Run(std::move(patch));
  EXPECT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.issue.id, 0) << "the answer is not read";
  EXPECT_EQ(Get(path).issue.state, "fixed");

  // A body that would fail a read as bad_response does no harm here. The scripted answer also
  // leaves the model's issue in place for the real deletion below.
  api.Script("DELETE", path, 200, "not json");
  const Client::IssueResult d = Get(path, "", "DELETE");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.status, 200);
  // Status 0 ends the scripting and lets the model answer again: the next DELETE removes the issue
  // and the one after it finds none.
  api.Script("DELETE", path, 0, "");
  EXPECT_TRUE(Get(path, "", "DELETE").ok);
  const Client::IssueResult again = Get(path, "", "DELETE");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, "no_issue");
  EXPECT_EQ(again.status, 404);
}

// Members of the wrong type fall back to their defaults instead of failing the parse. A string id
// gives 0 while 7.9 is cut to 7, and "100000000" gives 0 because it is 2^32, one more than 32 bits
// hold. Only an object is kept as system text, with its keys sorted. The bare 3 among the files
// still counts as an entry.
TEST_F(QnetWorkerIssues, ParseIssueMembers) {
  struct Case {
    const char* text;
    int64_t id;
    uint32_t title;
    const char* system;
    size_t files;
  } cases[] = {
      {R"({"id":12,"title_id":"4D5307A2","system":{"b":1,"a":[true]}})", 12, 0x4d5307a2,
       R"({"a":[true],"b":1})", 0},
      {R"({"id":"12","title_id":"100000000","system":"{\"a\":1}"})", 0, 0, "", 0},
      {R"({"id":7.9,"title_id":5,"system":[1],"files":[{"name":"n","size":2},3]})", 7, 0, "", 2},
      {R"("text")", 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    qnet::json::ParseResult p = qnet::json::Parse(c.text);
    ASSERT_TRUE(p.ok) << c.text;
    const Client::Issue i = qnet::ParseIssue(p.value);
    EXPECT_EQ(i.id, c.id) << c.text;
    EXPECT_EQ(i.title_id, c.title) << c.text;
    EXPECT_EQ(i.system, c.system) << c.text;
    EXPECT_EQ(i.files.size(), c.files) << c.text;
  }
}

TEST_F(QnetWorkerIssues, UrlEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(qnet::UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(qnet::UrlEncode("../a b?.txt#1"), "..%2Fa%20b%3F.txt%231");
  // The length 5 keeps the NUL in the input. Escapes are made byte by byte in upper case, so a
  // two-byte UTF-8 letter gives two of them. The percent sign is escaped as well, so encoding a
  // text twice changes it again.
  EXPECT_EQ(qnet::UrlEncode(std::string("%\x00\xff\xc3\xa9", 5)), "%25%00%FF%C3%A9");
  EXPECT_EQ(qnet::UrlEncode(""), "");
}

}  // namespace
