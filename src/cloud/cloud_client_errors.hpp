#pragma once
// The cloud client's error kind and its messages, shown to the user as they are.
#include <stdexcept>
#include <string>
#include <string_view>

namespace fragtide::cloud {

// A cloud failure: a Japanese message and the HTTP status the routes answer with, unchanged.
class CloudError : public std::runtime_error {
 public:
  CloudError(std::string_view message, int status = 503)
      : std::runtime_error(std::string(message)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline constexpr std::string_view kCloudUnreachable =
    "クラウドへ接続できません。PC内の設定・配信処理は維持されます";
inline constexpr std::string_view kCloudConflict =
    "別の端末でクラウド設定が更新されました。同期画面で確認してください";
inline constexpr std::string_view kCloudEmailNotConfirmed =
    "確認メールでメールアドレスを認証してからログインしてください";
inline constexpr std::string_view kCloudRateLimited = "試行回数が多いため、しばらく待って再試行してください";
inline constexpr std::string_view kCloudAuthFailed =
    "認証またはアクセスを確認できません。メール確認・再ログインを行ってください";
inline constexpr std::string_view kCloudFailed =
    "クラウド処理を完了できませんでした。PC内の設定は保持されています";
inline constexpr std::string_view kCloudBadReply = "クラウドの応答形式を確認できません";
inline constexpr std::string_view kCloudNoUserId = "本人のユーザーIDを確認できません";
inline constexpr std::string_view kCloudUnconfirmedUser = "メールアドレスの確認が完了していません";
inline constexpr std::string_view kCloudBadAuthReply = "認証応答を確認できません";
inline constexpr std::string_view kCloudOtherAccount = "別のアカウントの認証情報は使用できません";
inline constexpr std::string_view kCloudUserMismatch = "認証済みユーザーが一致しません";
inline constexpr std::string_view kCloudUserUnknown = "ユーザーを確認できません";
inline constexpr std::string_view kSignUpMessage =
    "確認メールをご確認ください。同じPCでアプリを開いたままリンクを開き、MIRVO STREAMへ戻って"
    "ログインしてください。メールの受信・認証完了はまだ確認していません。";

}  // namespace fragtide::cloud
