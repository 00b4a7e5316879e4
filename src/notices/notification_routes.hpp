#pragma once
// The notices join the stream service: the queue's tables, the notice state registry (installed
// as the service's notice queue, where the desktop program finds it through registry_of), the
// creator's notice settings and test routes, and the public browser output with its data.
#include "common/clock.hpp"
#include "notices/notice_registry.hpp"
#include "service/context.hpp"
#include "web/app.hpp"

namespace fragtide::notices {

inline constexpr const char* kTestTooSoon = "テスト通知は1秒以上空けてください";
inline constexpr const char* kTestNotWritten =
    "通知がOFF、または通知条件に一致しません。設定を保存して確認してください";
inline constexpr const char* kTestGiftName = "通知テスト";
inline constexpr const char* kTestSender = "テスト送信者";
inline constexpr const char* kOutputPage = "game_notifications_overlay.html";

// The stream service's notice subsystem (its entry in the subsystem list).
void install(web::App& app, service::Context& context);

// The same with the clock of merges, expiries and the test limit given (tests move it by hand).
NoticeRegistry& install_with_clock(web::App& app, service::Context& context, const TimeSource& clock);

}  // namespace fragtide::notices
