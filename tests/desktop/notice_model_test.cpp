/*
 * Checks the parts of the notice window that need no X display: layout, address parsing, the
 * change test for redraws, fade bookkeeping, caches, picture headers and fetch limits. JSON
 * notices go through read_notices into views, whose identity decides whether anything is redrawn
 * and whose ids decide whether it fades in. Pictures go through PictureCache, which is given real
 * files in a temporary folder, some well formed and some only a header with a false size claim.
 * The fetch tests hold loader threads at a gate and move a manual clock, so concurrency and retry
 * times are checked without long waits.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "desktop/notice_window/image_fetcher.hpp"
#include "desktop/notice_window/insertion_cache.hpp"
#include "desktop/notice_window/notice_cards.hpp"
#include "desktop/notice_window/notice_model.hpp"
#include "desktop/notice_window/picture_header.hpp"
#include "png_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::desktop::notice {
namespace {

// A card is 420 × 112 at 100 % with 110 of its width outside the text, so at 150 % the text gets
// 630 − 165 = 465. In the narrow case the width is 200 − 2 × 20 = 160, which would leave 50 for
// text, so the minimum of 120 applies.
TEST(NoticeLayout, ScalesPlacesAndFitsTheWorkArea) {
  struct Case {
    const char* what;
    Rect area;
    std::int64_t size;
    std::size_t count;
    const char* position;
    WindowLayout expect;
  };
  const Case cases[] = {
      // The chosen size wins while the cards fit: 3 × 112 × 1.5 = 504.
      {"three at 150 % on 1040", {0, 0, 1920, 1040}, 150, 3, "top-right", {1.5, 630, 504, 1270, 20, 465}},
      // Five at 150 % would need 840: the scale drops to (600 − 40) / 560, filling all but 40.
      {"five at 150 % on 600", {0, 0, 1920, 600}, 150, 5, "top-left", {1.0, 420, 560, 20, 20, 310}},
      // Bottom-left sits 20 from the left and bottom of the work area (above a bottom panel).
      {"bottom-left above a panel", {0, 0, 1920, 1040}, 100, 2, "bottom-left", {1.0, 420, 224, 20, 796, 310}},
      {"bottom-right on a second monitor", {1920, 100, 1280, 900}, 100, 1, "bottom-right",
       {1.0, 420, 112, 1920 + 1280 - 440, 100 + 900 - 132, 310}},
      // A narrow work area cuts the width, the text column keeps at least 120.
      {"narrow work area", {0, 0, 200, 1000}, 100, 1, "top-right", {1.0, 160, 112, 20, 20, 120}},
  };
  for (const auto& k : cases) {
    const auto l = layout_window(k.area, k.size, k.count, k.position);
    // EXPECT_DOUBLE_EQ allows a few units in the last place, which matters because the reduced
    // scale comes from a division.
    EXPECT_DOUBLE_EQ(l.scale, k.expect.scale) << k.what;
    EXPECT_DOUBLE_EQ(l.width, k.expect.width) << k.what;
    EXPECT_DOUBLE_EQ(l.height, k.expect.height) << k.what;
    EXPECT_DOUBLE_EQ(l.left, k.expect.left) << k.what;
    EXPECT_DOUBLE_EQ(l.top, k.expect.top) << k.what;
    EXPECT_DOUBLE_EQ(l.text_width, k.expect.text_width) << k.what;
  }
}

// The whole string has to match: the path, exactly 64 lower-case hex digits, then optionally ?v=
// with a version. Anything before or after that gives nullopt, so a key never carries a host or a
// path step.
TEST(NoticeImageKey, MatchesOnlyLocalPictureAddresses) {
  const std::string key(64, 'a');
  // Holds each of the 16 hex digits four times, so a parser that accepted only part of the range
  // would fail here.
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string url;
    std::optional<std::string> expect;
  };
  const Case cases[] = {
      {"/gift-image/" + hex, hex},
      {"/gift-image/" + key + "?v=3", key},
      {"/gift-image/" + key + "?v=abc.def-1", key},
      {"/gift-image/" + key + "?v=", std::nullopt},        // a version needs a character
      {"/gift-image/" + key + "?v=1/2", std::nullopt},     // no slash in the version
      {"/gift-image/" + key + "?w=1", std::nullopt},
      {"/gift-image/" + key + "a", std::nullopt},          // 65 digits
      {"/gift-image/" + key.substr(1), std::nullopt},      // 63 digits
      {"/gift-image/" + std::string(64, 'A'), std::nullopt},  // upper case
      {"/gift-image/" + std::string(63, 'a') + "g", std::nullopt},
      {"https://cdn.example/gift-image/" + key, std::nullopt},
      {"/gift-image/../" + key, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(image_key(k.url), k.expect) << k.url;
}

TEST(NoticeBadge, NamesTheSource) {
  EXPECT_EQ(source_badge("simulation"), "【テスト通知】");
  EXPECT_EQ(source_badge("tiktoklive"), "【TikTok LIVE】");
  EXPECT_EQ(source_badge("tikfinity"), "【TikFinity】");
  // A source without a badge of its own, the empty one included, is labelled as unconfirmed and
  // not shown under another source's name.
  EXPECT_EQ(source_badge("relay"), "【取得元未確認】");
  EXPECT_EQ(source_badge(""), "【取得元未確認】");
}

Json notice(std::int64_t id, double updated, const std::string& url = "") {
  return Json{{"id", id}, {"updated_at", updated}, {"source", "tikfinity"}, {"sender", "viewer"},
              {"name", "Rose"}, {"count", 2}, {"image_url", url}};
}

// The identity covers the settings and the notices together. Each check below alters one input of
// the same base, so a failure points to the field that was left out.
TEST(NoticeIdentity, ChangesWithSettingsUpdatesAndPictureFilesOnly) {
  const Json settings{{"enabled", true}, {"size", 100}};
  const Json active = Json::array({notice(7, 10.5), notice(6, 9.0, "/gift-image/" + std::string(64, 'b'))});
  const auto notices = read_notices(active, 3);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].key, std::string(64, 'b'));
  const Identity base = identity_of(settings, notices);
  // The JSON is read a second time, so equality has to come from the values and not from shared
  // objects.
  EXPECT_EQ(identity_of(settings, read_notices(active, 3)), base) << "the same state draws nothing new";

  auto merged = notices;
  merged[0].updated_at = 11.0;  // a merge moves updated_at, not the id
  EXPECT_NE(identity_of(settings, merged), base);
  auto picture = notices;
  picture[1].mtime_ns = 123;  // the picture file appeared
  EXPECT_NE(identity_of(settings, picture), base);
  EXPECT_NE(identity_of(Json{{"enabled", true}, {"size", 120}}, notices), base);
  EXPECT_EQ(read_notices(active, 1).size(), 1u);
  // Input that is not an array yields no notices and does not throw.
  EXPECT_TRUE(read_notices(Json::object(), 3).empty());
}

// admit returns true when at least one id is new, and that is what triggers a fade: {3, 2} is
// fresh because of 3 alone.
TEST(NoticeSeen, FreshOnlyOnceAndShrinksPastTheLimit) {
  SeenNotices seen;
  auto views = [](std::initializer_list<std::int64_t> ids) {
    std::vector<NoticeView> out;
    for (auto id : ids) out.push_back(NoticeView{.id = id});
    return out;
  };
  EXPECT_TRUE(seen.admit(views({1, 2})));
  EXPECT_FALSE(seen.admit(views({2, 1}))) << "a merge redraws without a fade";
  EXPECT_TRUE(seen.admit(views({3, 2})));
  // Ids 1 to 3 are already held, so this fills the set to exactly 1000, which is still allowed.
  // Admitting 1001 next exceeds the limit and leaves just the two ids of that call.
  for (std::int64_t id = 4; id <= 1000; ++id) seen.admit(views({id}));
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(seen.admit(views({1001, 1000})));
  EXPECT_EQ(seen.size(), 2u) << "past 1000 only the current ids stay";
  EXPECT_TRUE(seen.contains(1000));
  EXPECT_FALSE(seen.admit(views({1000})));
  EXPECT_TRUE(seen.admit(views({1}))) << "a forgotten id counts as fresh again";
}

// The namespace is dropped for standard and own types alike. The short name ends up in the
// window's status text, so a change here alters what users read.
TEST(NoticeErrorKind, IsTheUnqualifiedTypeName) {
  EXPECT_EQ(error_kind(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(error_kind(PictureError("x")), "PictureError");
}

// With three places, inserting 4 evicts 1 although it was just found, and inserting 5 evicts 2
// although it was just replaced. What remains is 3, 4 and 5.
TEST(NoticeInsertionCache, DropsTheEarliestInsertionAndHitsDoNotRefresh) {
  InsertionCache<int, std::string> cache(3);
  cache.insert(1, "a");
  cache.insert(2, "b");
  cache.insert(3, "c");
  ASSERT_NE(cache.find(1), nullptr);  // a hit does not make 1 the newest
  cache.insert(2, "b2");              // replacing keeps 2's place
  cache.insert(4, "d");
  EXPECT_EQ(cache.find(1), nullptr);
  // Asserted and not merely expected, because the next line dereferences the result.
  ASSERT_NE(cache.find(2), nullptr);
  EXPECT_EQ(*cache.find(2), "b2");
  cache.insert(5, "e");
  EXPECT_EQ(cache.find(2), nullptr);
  EXPECT_EQ(cache.size(), 3u);
}

// --- pictures ---------------------------------------------------------------------------------

void write_png(const std::filesystem::path& file, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  // Cairo keeps this premultiplied in memory, but PNG stores plain alpha, so the loader has to
  // multiply the colour again after decoding.
  cairo_set_source_rgba(cr, 1, 0, 0, 0.5);
  cairo_paint(cr);
  cairo_destroy(cr);
  // A gtest ASSERT needs a function returning void and leaves only this helper; the calling test
  // carries on after a failure.
  ASSERT_EQ(cairo_surface_write_to_png(s, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
}

TEST(NoticePictures, ShrinkToTheThumbnailBoundAndRefuseWhatIsNotAPicture) {
  fragtide::testing::TempDir dir;
  struct Case {
    int w, h, expect_w, expect_h;
  };
  // The longer side is brought down to 180 and the other follows: 400 × 200 is scaled by 0.45 to
  // 180 × 90, 200 × 900 by 0.2 to 40 × 180. 100 × 50 already fits and is not enlarged.
  for (const Case k : {Case{400, 200, 180, 90}, Case{100, 50, 100, 50}, Case{200, 900, 40, 180}}) {
    // The .bin name says nothing about the format, so it has to be recognised from the contents.
    const auto file = dir.path() / (std::to_string(k.w) + "x" + std::to_string(k.h) + ".bin");
    write_png(file, k.w, k.h);
    PictureCache cache;
    const Surface s = cache.load(file, file_mtime_ns(file));
    EXPECT_EQ(cairo_image_surface_get_width(s.get()), k.expect_w) << k.w << "x" << k.h;
    EXPECT_EQ(cairo_image_surface_get_height(s.get()), k.expect_h) << k.w << "x" << k.h;
    // Half-transparent red arrives premultiplied.
    const auto px = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s.get()));
    // An ARGB32 pixel is one native-endian word with alpha in the top byte and red below it. Red
    // without premultiplication would be 255 here; the tolerance of 1 covers rounding.
    EXPECT_NEAR(static_cast<int>(px >> 24), 128, 1);
    EXPECT_NEAR(static_cast<int>((px >> 16) & 0xff), 128, 1);
  }
  const auto junk = dir.path() / "junk.bin";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before load
  // reads them.
  std::ofstream(junk) << "not a picture";
  PictureCache cache;
  EXPECT_THROW(cache.load(junk, file_mtime_ns(junk)), PictureError);
  EXPECT_THROW(cache.load(dir.path() / "absent.bin", 0), PictureError);
  // A missing file has modification time 0 and is no error, so a file that appears later changes
  // the notice's identity and causes a redraw.
  EXPECT_EQ(file_mtime_ns(dir.path() / "absent.bin"), 0);
}

TEST(NoticePictures, AreCachedByFileAndModificationTime) {
  fragtide::testing::TempDir dir;
  const auto file = dir.path() / "p.bin";
  write_png(file, 10, 10);
  PictureCache cache;
  const Surface first = cache.load(file, 1);
  EXPECT_EQ(cache.load(file, 1).get(), first.get()) << "a hit decodes nothing";
  std::filesystem::remove(file);
  EXPECT_EQ(cache.load(file, 1).get(), first.get()) << "the key, not the file, is looked up";
  EXPECT_THROW(cache.load(file, 2), PictureError) << "a new modification time is a new picture";
  // One picture is cached already, so a hundred more push out the earliest. Its file was removed
  // above, so the final load can only throw if the entry is really gone.
  for (int i = 0; i < 100; ++i) {
    const auto other = dir.path() / ("o" + std::to_string(i) + ".bin");
    write_png(other, 4, 4);
    cache.load(other, 1);
  }
  EXPECT_EQ(cache.size(), PictureCache::kCapacity);
  EXPECT_THROW(cache.load(file, 1), PictureError) << "the earliest entry went past 100";
}

// The most address space the process has held so far, in bytes (VmPeak).
std::int64_t peak_address_space() {
  // The peak never falls, and it counts address space that is reserved but never touched, so even
  // an allocation nobody wrote to shows up as growth.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is given in kB; stoll skips the blanks before the number and stops at the unit.
    if (line.rfind("VmPeak:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  }
  return 0;
}

// RIFF sizes are little-endian, PNG and AVIF sizes big-endian. The narrowing to char keeps the low
// byte of each shift.
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A WebP whose lossless header states w × h; no real picture data.
std::string webp_lossless(std::uint32_t w, std::uint32_t h) {
  // Each side is stored as its value minus one in 14 bits, width lowest: 16383 is written as
  // 16382. The result is 25 bytes, making a file of 45.
  const std::string vp8l = "\x2f" + le32((w - 1) | ((h - 1) << 14) | (1u << 28)) + std::string(20, '\0');
  const std::string chunk = "VP8L" + le32(static_cast<std::uint32_t>(vp8l.size())) + vp8l;
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

// The size field counts its own four bytes and the type, so an empty box states 8.
std::string box(const std::string& type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(8 + body.size())) + type + body;
}
// Four bytes of version and flags come before the width and height.
std::string ispe(std::uint32_t w, std::uint32_t h) { return box("ispe", std::string(4, '\0') + be32(w) + be32(h)); }

TEST(NoticePictureHeader, SizeAsEachFormatStatesIt) {
  using desktop::testing::ihdr_data;
  using desktop::testing::png;
  // The explicit length is needed because the literal contains zero bytes. Height comes first:
  // 0x0258 is 600, 0x0320 is 800.
  const std::string jpeg_frame = "\xFF\xC0" + std::string("\x00\x11\x08\x02\x58\x03\x20", 7);  // 800 × 600
  // The two sizes are nested below meta with an unrelated box between them. Width and height are
  // maximised separately, so 640 × 480 and 9000 × 120 give 9000 × 480, a bound that neither image
  // has by itself.
  const std::string avif =
      box("ftyp", "avif" + std::string(4, '\0') + "mif1avif") +
      box("meta", std::string(4, '\0') + box("hdlr", std::string(24, '\0')) +
                      box("iprp", box("ipco", ispe(640, 480) + box("pixi", std::string(8, '\0')) + ispe(9000, 120)))) +
      box("mdat", "");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<PictureSize> size;
  };
  // The PNG is cut at byte 20, just after the width, so the height is absent. Extended WebP stores
  // 24-bit sides minus one: 0x00270f is 9999 and means 10000. In the JPEG without a frame, the
  // scan marker ends the search.
  const Case cases[] = {
      {"png", png(ihdr_data(30000, 20)), PictureSize{30000, 20}},
      {"png cut short", png(ihdr_data(3, 4)).substr(0, 20), std::nullopt},
      {"gif", std::string("GIF89a") + std::string("\x10\x27\x05\x00", 4) + std::string(10, '\0'), PictureSize{10000, 5}},
      // Tables and a fill byte before the frame header.
      {"jpeg", "\xFF\xD8\xFF\xDB" + std::string("\x00\x04\x00\x00", 4) + "\xFF" + jpeg_frame, PictureSize{800, 600}},
      {"jpeg without a frame", "\xFF\xD8\xFF\xDA" + std::string(10, '\0'), std::nullopt},
      {"webp lossless", webp_lossless(16383, 2), PictureSize{16383, 2}},
      {"webp extended", "RIFF" + le32(30) + "WEBPVP8X" + le32(10) + std::string(4, '\0') + std::string("\x0f\x27\x00\x63\x00\x00", 6) +
                            std::string(4, '\0'), PictureSize{10000, 100}},
      {"webp lossy", "RIFF" + le32(30) + "WEBPVP8 " + le32(10) + std::string("\0\0\0\x9d\x01\x2a\x80\x02\xe0\x01", 10) +
                         std::string(4, '\0'), PictureSize{640, 480}},
      {"avif: the largest image", avif, PictureSize{9000, 480}},
      {"not a picture", "not a picture at all, but long enough", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_size(c.bytes), c.size) << c.name;
}

TEST(NoticePictures, OneAboveThePixelLimitIsRefusedFromItsHeaderAndNotDecodedAgain) {
  fragtide::testing::TempDir dir;
  const auto file = dir.path() / "huge.bin";
  // A few dozen bytes whose header claims 30000 × 30000 pixels (PNG) or 16383 × 16383 (WebP):
  // decoding would first set aside gigabytes for the pixels.
  for (const std::string& claim :
       {desktop::testing::png(desktop::testing::ihdr_data(30000, 30000)), webp_lossless(16383, 16383)}) {
    ASSERT_LT(claim.size(), 100u);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << claim;
    // Both claims use the same path and modification time, so a shared cache would refuse the
    // second from memory without looking at its header.
    PictureCache cache;
    const std::int64_t before = peak_address_space();
    try {
      cache.load(file, 1);
      ADD_FAILURE() << "a picture above the limit was accepted";
    } catch (const PictureError& e) {
      // The text matters: these files have no usable pixel data, so a decoder would fail with
      // PictureError too, but only after allocating.
      EXPECT_STREQ(e.what(), "picture above the pixel limit");
    }
    // At four bytes a pixel the claims come to about 3.6 GB and 1.07 GB, both far above the 256
    // MiB allowed here for unrelated growth.
    EXPECT_LT(peak_address_space() - before, std::int64_t{256} << 20) << "memory was set aside for the pixels";

    // The same file (same modification time) is refused again without being read: even a
    // picture that now decodes stays refused until the file changes.
    write_png(file, 8, 8);
    EXPECT_THROW(cache.load(file, 1), PictureError);
    const Surface changed = cache.load(file, 2);
    EXPECT_EQ(cairo_image_surface_get_width(changed.get()), 8);
  }
}

// --- fetch limits -------------------------------------------------------------------------------

// A loader that blocks until released, recording the keys it was asked for and which thread ran.
struct GatedLoader {
  // Guards the fields below while loader threads run. The loader captures this object, so a gate
  // has to be declared before its fetcher and outlive it.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> calls;
  std::set<std::string> thread_names;
  bool fail = false;

  ImageFetcher::Loader loader() {
    return [this](const std::string& key) {
      // Linux thread names are at most 15 characters plus the terminating zero.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock lock(mutex);
      calls.push_back(key);
      thread_names.insert(name);
      // Waiting gives up the mutex, so several loaders can be held here together. Once open, the
      // gate stays open and later calls pass straight through.
      cv.wait(lock, [&] { return open; });
      if (fail) throw std::runtime_error("download failed");
    };
  }
  void release() {
    // Changing the flag under the mutex keeps a loader from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(NoticeFetch, AtMostThreeAtOnceAndEachKeyOnceAMinute) {
  fragtide::testing::ManualClock clock;
  GatedLoader gate;
  gate.fail = true;  // failures are retried on the same schedule as successes
  ImageFetcher fetcher(gate.loader(), clock);
  EXPECT_TRUE(fetcher.ensure("a"));
  EXPECT_FALSE(fetcher.ensure("a")) << "already in flight";
  EXPECT_TRUE(fetcher.ensure("b"));
  EXPECT_TRUE(fetcher.ensure("c"));
  // A refused key is not queued; the caller has to ask again, as it does below once a slot is
  // free.
  EXPECT_FALSE(fetcher.ensure("d")) << "a fourth waits for a free slot";
  EXPECT_EQ(fetcher.in_flight(), 3u);
  gate.release();
  // The gate's records are read without its mutex below, so no loader may still be running.
  ASSERT_TRUE(fetcher.wait_idle(10));
  EXPECT_EQ(gate.thread_names, std::set<std::string>{"notice-image-ca"});  // 15 characters kept

  EXPECT_TRUE(fetcher.ensure("d")) << "a later tick asks again and gets a slot";
  EXPECT_FALSE(fetcher.ensure("a")) << "tried less than 60 s ago";
  clock.advance(59.9);
  EXPECT_FALSE(fetcher.ensure("a"));
  // Brings the total to 60.1 s since the first attempt, just past the minute.
  clock.advance(0.2);
  EXPECT_TRUE(fetcher.ensure("a"));
  ASSERT_TRUE(fetcher.wait_idle(10));
  // These are a, b, c, d and a again; the refused requests never reached the loader.
  EXPECT_EQ(gate.calls.size(), 5u);
}

TEST(NoticeFetch, NothingWithoutALoaderOrOnceClosed) {
  ImageFetcher none(nullptr);
  EXPECT_FALSE(none.ensure("a"));
  EXPECT_EQ(none.in_flight(), 0u);

  // Closing waits for a running fetch (the window stops before the catalog goes away).
  GatedLoader gate;
  ImageFetcher fetcher(gate.loader());
  ASSERT_TRUE(fetcher.ensure("a"));
  // Opens the gate from another thread, since this one is about to block in close while the loader
  // is still held.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.release();
  });
  fetcher.close(10);
  // Nothing is in flight as soon as close returns, which shows that it waited for the loader and
  // did not abandon it.
  EXPECT_EQ(fetcher.in_flight(), 0u);
  EXPECT_FALSE(fetcher.ensure("b"));
  // A thread that is still joinable when destroyed terminates the program, and this one also uses
  // the gate.
  release.join();
  EXPECT_EQ(gate.calls, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace fragtide::desktop::notice
