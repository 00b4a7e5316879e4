// Japanese display texts for identifiers that the service sends (actions, sources, reasons,
// counters). The display-language script translates them once they are in the page.

export const ACTION_LABELS = {
  kills_plus: "キルを増やす",
  kills_minus: "キルを減らす",
  target_plus: "目標を増やす",
  target_minus: "目標を減らす",
};

export const FIELD_LABELS = { kills: "キル", target: "目標" };

export const SOURCE_LABELS = {
  simulation: "シミュレーション",
  tikfinity: "TikFinity",
  tiktoklive: "TikTok LIVE",
  local: "手動操作",
  legacy: "以前の記録",
};

export const KIND_ICONS = { like: "♥", follow: "+", gift: "◆", match: "⚑", system: "↻" };

// Why a simulated event changed nothing.
export const REASON_LABELS = {
  unsupported: "未対応のイベントです",
  "invalid payload": "イベントの内容が無効です",
  unidentifiable: "イベントを識別できません",
  "gift streak in progress": "連打の途中です（終了時に集計）",
  duplicate: "同じイベントは集計済みです",
  "no likes": "いいね数が0です",
  "below threshold": "いいね数がまだ区切りに届いていません",
  "already followed": "この視聴者はフォロー済みです",
  disabled: "ルールがオフです",
  "unknown gift": "ギフト名がありません",
  "gift not configured": "一致するギフトルールがないか、オフです",
  "gift streak already counted / in progress": "この連打の分は集計済みです",
  stopping: "受信を停止中です",
  "selection changed": "受信設定が変わりました",
};

// +3 or −2 (with a real minus sign); zero shows as ±0.
export function signed(n) {
  if (n > 0) return `+${n}`;
  if (n < 0) return `−${Math.abs(n)}`;
  return "±0";
}
