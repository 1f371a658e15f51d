#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/paths.h"
#include "core/util/errors.h"
#include "sources/ios_backup.h"
#include "sources/wa_backup.h"
#include "support/fake_programs.h"
#include "support/temp_home.h"
#include "support/wa_backup_fixture.h"
#include "support/wa_fixture.h"

using namespace kelvory;
namespace fs = std::filesystem;
using testkit::TempDir;
using testkit::TempHome;

namespace {

const std::string UDID = "00008030-001A2B3C4D5E";

TEST(IosBackup, ProgressAndTheBackupFolder) {
  TempHome home;
  TempDir tmp;
  testkit::FakePrograms progs;
  // A backup folder to hand over, made by our own builder around a small WhatsApp container.
  {
    testkit::WaFixture wa(tmp.path() / "wa");
    wa.text(wa.chat("79990000001@s.whatsapp.net", "Анна"), 1741600000, "привет");
  }
  int files = testkit::make_backup(tmp.path() / "wa", tmp.path() / "src" / UDID);
  progs.add("idevicebackup2",
            "for a; do dir=\"$a\"; done\n"
            "echo 'Backup directory is \"'$dir'\"'\n"
            "for p in 0 5 5 50 100; do printf '[==  ] %d%% Finished\\r' $p; done\n"
            "echo; mkdir -p \"$dir\"; cp -R '" + (tmp.path() / "src" / UDID).string() + "' \"$dir/\"\n"
            "echo 'Backup Successful.'\n");
  std::vector<int> seen;
  auto out = ios_backup::run(UDID, true, ios_backup::default_dir(), [&](int p) { seen.push_back(p); }, {});
  EXPECT_EQ(out.state, "done") << out.detail;
  EXPECT_EQ(out.folder, ios_backup::default_dir() / UDID);
  EXPECT_EQ(seen, (std::vector<int>{0, 5, 50, 100}));
  EXPECT_EQ(progs.call_args("idevicebackup2"),
            (std::vector<std::string>{"-u " + UDID + " -n backup " + ios_backup::default_dir().string()}));
  // The folder it wrote is a backup the extraction takes.
  EXPECT_EQ(wa_backup::extract(out.folder).files, files);
  // Without a device named, the folder the program wrote is found by itself.
  auto any = ios_backup::run("", false, ios_backup::default_dir(), {}, {});
  EXPECT_EQ(any.state, "done") << any.detail;
  EXPECT_EQ(any.folder, ios_backup::default_dir() / UDID);
}

TEST(IosBackup, FailureStatesFromTheProgramsOutput) {
  TempHome home;
  struct Case {
    const char* output;
    const char* state;
  } cases[] = {
      {"No device found.", "no_device"},
      {"ERROR: Could not connect to lockdownd: Pairing dialog response pending (-19)", "trust"},
      {"Please accept the trust dialog on the screen of device, then attempt to pair again.", "trust"},
      {"ERROR: Backup encryption password is required", "password"},
      {"ERROR: Could not receive from mobilebackup2 (-4)", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    testkit::FakePrograms progs;
    progs.add("idevicebackup2", std::string("echo '") + c.output + "' >&2\nexit 1\n");
    auto out = ios_backup::run("", false, ios_backup::default_dir(), {}, {});
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.detail, c.output);
  }
  testkit::FakePrograms none(true);
  EXPECT_EQ(ios_backup::run("", false, ios_backup::default_dir(), {}, {}).state, "missing_tool");
}

TEST(IosBackup, StopKillsTheProgram) {
  TempHome home;
  testkit::FakePrograms progs;
  progs.add("idevicebackup2", "echo '[=] 10% Finished'\nsleep 30\n");
  std::atomic<bool> stop{false};
  auto t0 = std::chrono::steady_clock::now();
  auto out = ios_backup::run(
      "", false, ios_backup::default_dir(), [&](int) { stop = true; }, [&] { return stop.load(); });
  EXPECT_EQ(out.state, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(IosBackup, DevicesByCableThenNetwork) {
  testkit::FakePrograms progs;
  progs.add("idevice_id", "case \"$1\" in -l) echo 'AAAA-1111';; -n) printf 'AAAA-1111\\nBBBB-2222 (Network)\\nbad;id\\n';; esac\n");
  auto list = ios_backup::devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].udid, "AAAA-1111");
  EXPECT_FALSE(list[0].network);
  EXPECT_EQ(list[1].udid, "BBBB-2222");
  EXPECT_TRUE(list[1].network);
  testkit::FakePrograms none(true);
  EXPECT_THROW(ios_backup::devices(), NotFound);
}

}  // namespace
