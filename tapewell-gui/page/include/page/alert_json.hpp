// The JSON forms of the alert rules (the same in the settings file, the
// page's add_alert and tapewell-cli's --alert) and of what they fire: the
// alert and halt events, get_alerts' answer.
//
// A rule is an object with a `kind` and that kind's keys:
//   {"kind":"price","source":"last"|"bid"|"ask","above":P}  (or "below":P;
//                                     source defaults to "last")
//   {"kind":"large_print","min_size":N,"side":"buy"|"sell"|"any"}  (side: any)
//   {"kind":"liquidity","side":"bid"|"ask","price":P,"min_size":N,
//    "on":"appear"|"pull"}          (price may be left out: any shown price)
//   {"kind":"imbalance","above":X,"for_s":T}  (or "below":X; for_s: 0)
//   {"kind":"feed","for_s":T}
//   {"kind":"halt"}
// and an optional "note" (text, at most kMaxNoteBytes bytes). Prices are
// finite and above 0, sizes whole shares from 1 to kMaxTradeSize, the
// Pressure level finite and not negative, for_s a number of seconds from 0
// to 86400 (kept to the ms). A key the kind does not have is refused, so a
// misspelt key is not silently ignored.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "publish/alert_engine.hpp"
#include "publish/alert_rule.hpp"
#include "publish/publisher.hpp"

namespace tapewell::gui {

inline constexpr const char* kEventAlert = "alert";
inline constexpr const char* kEventHalt = "halt";

inline constexpr std::size_t kMaxNoteBytes = 200;
inline constexpr double kMaxForSeconds = 86'400;

// Checks a rule. Errors name the field: "invalid alert rule: `min_size`
// must be a whole number of shares from 1 to 1000000000".
Result<AlertRule> parse_alert_rule(const nlohmann::json& rule);
// The same from its text ("invalid alert rule: not valid JSON" when it does
// not parse).
Result<AlertRule> parse_alert_rule(std::string_view text);

// The rule's JSON object, its keys in the order above (the note when not
// empty); parse_alert_rule reads it back to the same rule.
std::string alert_rule_json(const AlertRule& rule);

// get_alerts: [{"id":1,"rule":{...}}, ...] in the order of the ids.
std::string alert_rules_json(const std::vector<AlertEngine::Entry>& rules);

// alert: {"id","kind","time","time_ms","price","size","side","text"}, null
// where a field does not apply (an empty side is null).
std::string to_json(const Alert& alert);
// halt: {"halted":true|false,"time":"HH:MM:SS","time_ms":N}.
std::string to_json(const HaltChange& halt);

}  // namespace tapewell::gui
