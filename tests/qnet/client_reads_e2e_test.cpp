// Whole programs for the reads and the tracker: tg_qnet_fake with its demo title, and
// tg_qnet_hook's client commands signed in as one account.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/qnet_fake_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {
namespace fs = std::filesystem;

// Runs the fake service and the client command program as separate processes and judges them by
// what the client prints and by the requests the service logged. Each test starts its own service,
// makes one or more client runs that sign in first, and matches the printed result lines by
// ticket. The request log is read last, because reading it stops the service.
constexpr char kPass[] = "PASSMARKr45d20";

class ClientReadsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start(
        {"--account", std::string("Alpha:") + kPass + ":0009000000a1b2c3", "--for", "60"}));
    env = fake.ClientOptions();
    env.timeoutSeconds = 60;
  }
  // One client run: signed in first (ticket 1), then the commands.
  ProcessResult Client(std::vector<std::string> commands) {
    std::vector<std::string> args = {TG_QNET_HOOK_EXE,
                                     "client",
                                     data.path().string(),
                                     "4d5307a2",
                                     "signin",
                                     "Alpha",
                                     kPass,
                                     "poll",
                                     "1",
                                     "5000"};
    // The sign-in is polled before the test's commands run, because an op queued without an access
    // token is refused as signed_out. It takes ticket 1, so the first command that queues an op
    // gets ticket 2.
    args.insert(args.end(), commands.begin(), commands.end());
    ProcessResult r = RunProcess(args, env);
    EXPECT_TRUE(Has(r.out, "result 1 ok=1")) << r.out << r.err;
    return r;
  }
  // Stops the service before reading its log, so no client run can follow this call within the
  // same test.
  std::string RequestLog() {
    fake.Stop();
    return ReadWholeFile(fake.dir() / "requests.log");
  }

  // A new fixture is built for each test, so ids given out by the service start afresh and tests
  // can name issue 1 outright. The data directory is shared by the client runs within one test.
  FakeServiceProgram fake;
  TempDir data, files;
  ProcessOptions env;
};

// Counts overlapping matches too, since the search resumes one character after the last hit: aa is
// found twice in aaa.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(ClientReadsE2e, LeaderboardPageFromRank101) {
  ProcessResult r = Client({"stats", "00000001", "1", "101", "20", "1,2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "view 00000001 total=150\n")) << r.out;
  // The leading newline ties the match to the start of a line, so the word row elsewhere in the
  // output is not counted.
  EXPECT_EQ(Count(r.out, "\nrow "), 20u) << r.out;
  // The row can be checked by hand from its rank: 101 is 0x65 at the end of the id, 1010 is ten
  // times 101 and 25.25 is a quarter of it.
  EXPECT_TRUE(Has(r.out, "\nrow 101 0009000000100065 Player101 1=1010 2=25.25\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nrow 120 ")) << r.out;
  // Twenty rows from rank 101 end at 120, so a row 121 would mean the page is one too long.
  EXPECT_FALSE(Has(r.out, "\nrow 121 ")) << r.out;
  EXPECT_TRUE(Has(r.out, "result 2 ok=1 error= status=200")) << r.out;
  // Ranks count from 1 but the service takes an offset from 0, so rank 101 is requested as
  // offset=100.
  EXPECT_TRUE(Has(RequestLog(),
                  "GET /v1/titles/4d5307a2/leaderboards/00000001?pivot=top&offset=100&count=20 "
                  "auth=ok"));
}

// The issue is created before its files are sent, so a file that fails later leaves a half-filled
// issue behind. The client then deletes that issue and reports the whole operation as failed.
TEST_F(ClientReadsE2e, ReportWithAnEmptyAttachmentIsWithdrawn) {
  WriteWholeFile(files / "notes.txt", "what happened");
  WriteWholeFile(files / "empty.bin", "");
  ProcessResult r = Client(
      {"report", "4d5307a2", (files / "notes.txt").string(), (files / "empty.bin").string()});
  EXPECT_TRUE(Has(r.out, "file empty.bin\n")) << r.out;
  // Status is 0 because the failure arose on the client's side and not from an answer of the
  // service.
  EXPECT_TRUE(Has(r.out, "result 2 ok=0 error=unreadable_file status=0")) << r.out;
  EXPECT_TRUE(Has(r.out, "log 2 bug report not sent: unreadable_file")) << r.out;
  const std::string log = RequestLog();
  // The three requests are matched as one block, which shows their order and that nothing was sent
  // for empty.bin between the first upload and the deletion.
  EXPECT_TRUE(Has(log,
                  "POST /v1/issues auth=ok\nPUT /v1/issues/1/files/notes.txt auth=ok\n"
                  "DELETE /v1/issues/1 auth=ok\n"))
      << log;
  EXPECT_EQ(Count(log, "PUT "), 1u);
}

// The space in the file name is deliberate: it must be sent as %20 in the request path and still
// appear as a space in the printed name.
TEST_F(ClientReadsE2e, PictureTitleAndAnAttachmentRoundTrip) {
  WriteWholeFile(files / "crash log.txt", "bytes of the log");
  const fs::path saved = files / "back.txt";
  // Tickets follow command order after the sign-in: the image is 2, the title is 3 and the report
  // is 4.
  ProcessResult r = Client({"image", "4d5307a2", "00000002", "title", "4d5307a2", "report",
                            "4d5307a2", (files / "crash log.txt").string()});
  EXPECT_TRUE(Has(r.out, "image image/jpeg 22\nresult 2 ok=1 error= status=200")) << r.out;
  EXPECT_TRUE(Has(r.out, "title 4d5307a2 name=Stand-in gamerscore=0 max=50 images=1")) << r.out;
  EXPECT_TRUE(Has(r.out, "result 3 ok=1")) << r.out;
  EXPECT_TRUE(Has(r.out, "result 4 ok=1 error= status=0")) << r.out;
  // A second process signs in again and counts tickets from 1 anew, so result 3 below is the save
  // and result 4 the missing image. The issue itself lives on in the service, which is still
  // running.
  ProcessResult back = Client({"issue-get", "1", "issue-save", "1", "crash log.txt", saved.string(),
                               "image", "4d5307a2", "00000009"});
  // The size of 16 is the length of the text written to crash log.txt above.
  EXPECT_TRUE(Has(back.out, "file crash log.txt application/octet-stream 16")) << back.out;
  EXPECT_TRUE(Has(back.out, "saved " + saved.string() + "\nresult 3 ok=1")) << back.out;
  EXPECT_TRUE(Has(back.out, "result 4 ok=0 error=not_found status=404")) << back.out;
  EXPECT_EQ(ReadWholeFile(saved), "bytes of the log");
  const std::string log = RequestLog();
  EXPECT_TRUE(Has(log, "PUT /v1/issues/1/files/crash%20log.txt auth=ok")) << log;
  EXPECT_TRUE(Has(log, "GET /v1/dev/issues/1/files/crash%20log.txt auth=ok")) << log;
  // The password went in on the command line of both runs, so both output streams of each run and
  // the request log are searched for it.
  EXPECT_FALSE(Has(r.out + r.err + back.out + back.err + log, kPass));
}

TEST_F(ClientReadsE2e, SessionsCreateSearchJoinAndLeave) {
  // Each op is polled before the next is issued, because the later ones need the session made by
  // the first. Their paths hold its id outright, which works only because the service is fresh and
  // this is its first session.
  ProcessResult r = Client({"op",
                            "POST",
                            "/v1/titles/4d5307a2/sessions",
                            "1",
                            R"({"public_slots":4,"flags":"21"})",
                            "poll",
                            "2",
                            "5000",
                            "op",
                            "POST",
                            "/v1/titles/4d5307a2/sessions/search",
                            "2",
                            "{}",
                            "poll",
                            "3",
                            "5000",
                            "op",
                            "POST",
                            "/v1/sessions/0000000000001001/join",
                            "1",
                            "poll",
                            "4",
                            "5000",
                            "op",
                            "POST",
                            "/v1/sessions/0000000000001001/leave",
                            "0",
                            "poll",
                            "5",
                            "5000",
                            "op",
                            "DELETE",
                            "/v1/sessions/0000000000001001",
                            "0",
                            "poll",
                            "6",
                            "5000",
                            "op",
                            "POST",
                            "/v1/sessions/0000000000001001/migrate",
                            "1",
                            "poll",
                            "7",
                            "5000"});
  EXPECT_TRUE(Has(r.out, "result 2 ok=1 error= status=201")) << r.out;
  EXPECT_TRUE(Has(r.out, "result 3 ok=1 error= status=200")) << r.out;
  EXPECT_TRUE(Has(r.out, "result 4 ok=1 error= status=200")) << r.out;
  EXPECT_TRUE(Has(r.out, "result 5 ok=1 error= status=200")) << r.out;
  EXPECT_TRUE(Has(r.out, "result 6 ok=1 error= status=200")) << r.out;
  // The migrate comes after the DELETE, so the session is gone and the service answers 404. The 2
  // after log is the level and not a ticket, and the line is printed before the result it belongs
  // to.
  EXPECT_TRUE(Has(r.out,
                  "log 2 session POST /v1/sessions/0000000000001001/migrate failed: "
                  "no_session\nresult 7 ok=0 error=no_session status=404"))
      << r.out;
}

}  // namespace
