// The desktop library's parts that need no window: the web engine check, the icon directory, the
// origin a page call is checked against, and starting programs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/icon_picture.hpp"
#include "desktop/runtime_check.hpp"
#include "desktop/script_bridge.hpp"
#include "platform/desktop_dialogs.hpp"
#include "support/temp_dir.hpp"

namespace fragtide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void make_program(const fs::path& file, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(file) << "#!/bin/sh\n";
  fs::permissions(file, perms);
}

TEST(RuntimeCheck, EngineCountsOnlyWithBothHelperProgramsRunnable) {
  const std::string running = std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version());
  EXPECT_EQ(desktop::webview2_version(), running) << "this build's own engine is installed";

  struct Case {
    const char* name;
    bool web, network, runnable;
    bool counts;
  };
  for (const Case c : {Case{"both", true, true, true, true}, Case{"no network helper", true, false, true, false},
                       Case{"no web helper", false, true, true, false},
                       Case{"not runnable", true, true, false, false}}) {
    testing::TempDir helpers;
    const auto perms = c.runnable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    if (c.web) make_program(helpers.path() / "WebKitWebProcess", perms);
    if (c.network) make_program(helpers.path() / "WebKitNetworkProcess", perms);
    EXPECT_EQ(desktop::webview2_version(helpers.path()).has_value(), c.counts) << c.name;
  }
}

TEST(RuntimeCheck, MissingEngineAsksToOpenTheDownloadPageAndReportsItMissing) {
  const std::string version = std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version());
  testing::TempDir folder;
  const fs::path log = folder.path() / "dialogs.log";
  const fs::path helpers = folder.path() / "helpers";
  fs::create_directories(helpers);
  // The box names what is missing on this system, and where it was looked for.
  struct Case {
    const char* name;
    bool present, network_runnable;
    std::string parts;
  };
  for (const Case& c : {Case{"none there", false, true, "WebKitWebProcess（ありません）、WebKitNetworkProcess（ありません）"},
                        Case{"network helper not runnable", true, false, "WebKitNetworkProcess（実行できません）"}}) {
    fs::remove_all(helpers);
    fs::create_directories(helpers);
    if (c.present) make_program(helpers / "WebKitWebProcess");
    if (c.present) make_program(helpers / "WebKitNetworkProcess", c.network_runnable ? fs::perms::owner_all : fs::perms::owner_read);
    fs::remove(log);
    ::setenv("FRAGTIDE_DIALOG_LOG", log.c_str(), 1);  // the question is answered No
    EXPECT_FALSE(desktop::ensure_webview2(helpers, "http://127.0.0.1:9/never-opened")) << c.name;
    ::unsetenv("FRAGTIDE_DIALOG_LOG");
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_EQ(text.str(), "MIRVO STREAM：WebKitGTKが必要です: この環境のWebKitGTK（" + version + "）で次のものを使えません：" +
                              c.parts + "\n場所：" + helpers.string() +
                              "\nWebKitGTKの公式ページを開きますか？\n"
                              "WebKitGTKを入れ直してからMIRVO STREAMを起動し直してください。\n")
        << c.name;
  }
  EXPECT_TRUE(desktop::ensure_webview2(FRAGTIDE_WEBKIT_HELPERS, "unused"));
}

// An ICO directory with entries of the given sizes (0 stands for 256), each a 4-byte picture.
std::string ico(const std::vector<int>& sizes) {
  std::string file{'\0', '\0', '\1', '\0', static_cast<char>(sizes.size()), '\0'};
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
  for (int size : sizes) {
    std::string entry(16, '\0');
    entry[0] = entry[1] = static_cast<char>(size);
    entry[8] = 4;
    for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<char>(offset >> (8 * i));
    file += entry;
    offset += 4;
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) file += "\x89PNG";
  return file;
}

TEST(IconPicture, BestEntryIsTheSmallestLargeEnoughOrElseTheLargest) {
  struct Case {
    std::vector<int> sizes;
    int want;
    int chosen;
  };
  for (const Case& c : {Case{{16, 32, 48, 0}, 64, 256}, Case{{0, 48, 128, 32}, 64, 128}, Case{{16, 32}, 64, 32},
                        Case{{64, 16}, 64, 64}, Case{{16}, 16, 16}}) {
    const auto entry = desktop::best_ico_entry(ico(c.sizes), c.want);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, c.chosen);
  }
  std::string broken = ico({16, 32});
  broken[6 + 16 + 12] = 0x70;  // the second picture would start past the end
  EXPECT_FALSE(desktop::best_ico_entry(broken, 32));
  EXPECT_FALSE(desktop::best_ico_entry("\x89PNG\r\n\x1a\n", 32));
  EXPECT_FALSE(desktop::best_ico_entry(ico({}), 32));
}

TEST(IconPicture, ShippedIconLoadsAtWindowSize) {
  GdkPixbuf* icon = desktop::load_icon(fs::path(FRAGTIDE_SOURCE_RESOURCES) / "assets" / "MIRVO_STREAM_App_Icon.ico", 64);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 64);
  g_object_unref(icon);
  testing::TempDir folder;
  std::ofstream(folder.path() / "not.ico") << "not a picture";
  EXPECT_THROW(desktop::load_icon(folder.path() / "not.ico", 64), platform::WindowError);
  EXPECT_THROW(desktop::load_icon(folder.path() / "missing.ico", 64), platform::WindowError);
}

TEST(ScriptBridge, OriginOfAnAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8799/dashboard", "http://127.0.0.1:8799"},
      {"HTTP://LocalHost:8799", "http://localhost:8799"},
      {"http://127.0.0.1:8799?x=1", "http://127.0.0.1:8799"},
      {"http://user:pw@127.0.0.1:8799/", "http://127.0.0.1:8799"},
      {"https://example.com/a", "https://example.com"},
      {"file:///etc/passwd", ""},
      {"about:blank", ""},
      {"http:///nohost", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(desktop::origin_of(url), origin) << url;
}

TEST(ProcessIdentity, NamesTheProgramOnlyBeforeTheDisplayIsOpen) {
  EXPECT_THROW(platform::set_process_identity("not an id"), std::runtime_error);
  EXPECT_THROW(platform::set_process_identity(""), std::runtime_error);
  platform::set_process_identity("MIRVO.Stream.Admin");
  EXPECT_STREQ(g_get_prgname(), "MIRVO.Stream.Admin");
  EXPECT_STREQ(gdk_get_program_class(), "MIRVO.Stream.Admin");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
  // Windows would no longer pick it up.
  EXPECT_THROW(platform::set_process_identity("MIRVO.Stream.Fragtide"), std::runtime_error);
}

TEST(LaunchDetached, StartsInItsOwnSessionWithArgumentsAndReportsWhatFails) {
  testing::TempDir folder;
  const fs::path script = folder.path() / "record";
  const fs::path out = folder.path() / "out";
  std::ofstream(script) << "#!/bin/sh\necho \"$1 $2 $(ps -o sid= -p $$)\" > '" << out.string() << ".tmp'\nmv '"
                        << out.string() << ".tmp' '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  platform::launch_detached(script, {"one", "two words"});
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(20ms);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  std::string first, second, third;
  long session = 0;
  text >> first >> second >> third >> session;
  EXPECT_EQ(first + " " + second + " " + third, "one two words");
  EXPECT_NE(session, ::getsid(0));

  try {
    platform::launch_detached(folder.path() / "missing", {});
    ADD_FAILURE() << "a missing program must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace fragtide
