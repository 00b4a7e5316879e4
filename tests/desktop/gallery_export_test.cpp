#include "desktop/gallery_export.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "fake_window.hpp"
#include "png_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::desktop {
namespace {

using testing::FakeWindow;

constexpr const char* kOrigin = "http://127.0.0.1:8799";
const std::string kPng = testing::png();
const Json kDataUrl = testing::data_url(kPng);

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t entries(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

struct Export : ::testing::Test {
  Export() {
    window->set_url(std::string(kOrigin) + "/gift-gallery");
    api.set_window(window);
  }
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  GalleryExportApi api{kOrigin};
  fragtide::testing::TempDir dir;
};

TEST_F(Export, OnlyTheEditorPagesOfTheServiceMaySaveAndOthersAreRefusedBeforeAnyDialog) {
  struct Page {
    std::string url;
    bool allowed;
  };
  const std::vector<Page> pages{
      {"http://127.0.0.1:8799/dashboard", true},
      {"http://127.0.0.1:8799/gift-gallery?profile=2#top", true},
      {"HTTP://127.0.0.1:8799/gift-gallery/embed", true},
      {"http://127.0.0.1:8799/overlay/abcdef", false},
      {"http://127.0.0.1:8799/gift-gallery/", false},
      {"http://127.0.0.1:8799/login", false},
      {"http://127.0.0.1:8800/gift-gallery", false},
      {"http://localhost:8799/gift-gallery", false},
      {"https://127.0.0.1:8799/gift-gallery", false},
      {"http://127.0.0.1/gift-gallery", false},
      {"about:blank", false},
  };
  for (const auto& page : pages) {
    window->set_url(page.url);
    const int before = window->dialogs;
    const Json result = api.call("save_gallery_png", kDataUrl);
    if (page.allowed) {
      EXPECT_EQ(result, Json({{"cancelled", true}})) << page.url;
    } else {
      EXPECT_EQ(result, Json({{"error", "ギャラリー編集画面から保存してください。"}})) << page.url;
      EXPECT_EQ(window->dialogs, before) << page.url;
    }
  }
}

TEST_F(Export, SavesTheExactBytesUnderAnyCaseOfPngAndReplacesAnExistingFile) {
  const auto target = dir.path() / "gifts.PNG";
  { std::ofstream(target) << "old"; }
  window->dialog_answer = [&](const platform::SaveDialog&) { return target; };

  EXPECT_EQ(api.save_gallery_png(kDataUrl), Json({{"saved", true}, {"filename", "gifts.PNG"}}));
  EXPECT_EQ(read(target), kPng);
  EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file left beside it";
  const auto dialog = window->last_dialog();
  EXPECT_EQ(dialog.suggested_name, "MIRVO-STREAM-gifts.png");
  EXPECT_EQ(dialog.filter_label, "PNG画像 (*.png)");
  EXPECT_EQ(dialog.filter_pattern, "*.png");
}

TEST_F(Export, RefusedPicturesAndNamesAndFailedWritesLeaveNothing) {
  struct Case {
    const char* name;
    Json value;
    std::filesystem::path chosen;  // relative to the test folder
    Json expected;
    int dialogs;
  };
  const Json general = {{"error", "PNGを保存できませんでした。保存先の空き容量・書き込み権限を確認してください。"}};
  const std::vector<Case> cases{
      {"jpeg name", kDataUrl, "gifts.jpg", {{"error", "ファイル名の末尾を.pngにして保存してください。"}}, 1},
      {"no extension", kDataUrl, "gifts", {{"error", "ファイル名の末尾を.pngにして保存してください。"}}, 1},
      {"missing folder", kDataUrl, "no-such-folder/gifts.png", general, 1},
      {"folder as target", kDataUrl, "taken.png", general, 1},
      {"bad picture", testing::data_url(kPng + "x"), "gifts.png", {{"error", "PNG画像が完全ではありません。"}}, 0},
      {"not text", Json(42), "gifts.png", {{"error", "PNG画像の形式またはサイズを確認してください。"}}, 0},
  };
  std::filesystem::create_directory(dir.path() / "taken.png");
  for (const auto& c : cases) {
    window->dialogs = 0;
    window->dialog_answer = [&](const platform::SaveDialog&) { return dir.path() / c.chosen; };
    EXPECT_EQ(api.save_gallery_png(c.value), c.expected) << c.name;
    EXPECT_EQ(window->dialogs, c.dialogs) << c.name;
    EXPECT_EQ(entries(dir.path()), 1u) << c.name << ": only the folder made by the test";
  }
}

TEST_F(Export, WithoutAWindowOrWhenTheDialogFailsTheGeneralMessage) {
  const Json general = {{"error", "PNGを保存できませんでした。保存先の空き容量・書き込み権限を確認してください。"}};
  window->dialog_answer = [](const platform::SaveDialog&) -> std::optional<std::filesystem::path> {
    throw platform::WindowError("window closed");
  };
  EXPECT_EQ(api.save_gallery_png(kDataUrl), general);
  GalleryExportApi lonely(kOrigin);
  EXPECT_EQ(lonely.save_gallery_png(kDataUrl), general);
}

TEST_F(Export, ASecondSaveWhileTheDialogIsOpenIsRefusedAtOnce) {
  std::promise<void> dialog_open, close_dialog;
  auto closed = close_dialog.get_future().share();
  window->dialog_answer = [&](const platform::SaveDialog&) -> std::optional<std::filesystem::path> {
    dialog_open.set_value();
    closed.wait();
    return std::nullopt;
  };
  auto first = std::async(std::launch::async, [&] { return api.save_gallery_png(kDataUrl); });
  dialog_open.get_future().wait();

  EXPECT_EQ(api.save_gallery_png(kDataUrl), Json({{"error", "PNG保存の操作が進行中です。"}}));
  EXPECT_EQ(window->dialogs, 1);
  close_dialog.set_value();
  EXPECT_EQ(first.get(), Json({{"cancelled", true}}));

  // The lock is released: the next save goes ahead.
  window->dialog_answer = [](const platform::SaveDialog&) { return std::nullopt; };
  EXPECT_EQ(api.save_gallery_png(kDataUrl), Json({{"cancelled", true}}));
}

}  // namespace
}  // namespace fragtide::desktop
