/*
 * Turns the set of injectable faults into JSON and merges JSON patches back into it. A patch is
 * applied to a working copy, key by key, with small readers checking each number, status code and
 * method name. The copy replaces the caller's Faults only after the whole patch has passed, so a
 * refused patch changes nothing. Errors travel as plain text in the return value, and an empty
 * string means success. The key names written by the serializer are the ones the patch loop
 * accepts, so the two lists must be kept in step.
 */
#include <array>
#include <cctype>
#include <string_view>

#include "tools/devmaster/devmaster.hpp"
#include "tools/devmaster/json_read.hpp"

namespace zelvorant::devmaster {
namespace {

// Keys are compared with these names exactly, case included, so "getTask" is refused where
// "GetTask" passes. The check guards the keys of delay_ms, answer_delay_ms, fail and lose_answers.
constexpr std::array<std::string_view, 4> kMethods = {"RegisterWorker", "GetTask",
                                                      "SubmitTaskResult", "AbandonTask"};

// gRPC status codes by their canonical names, index = code.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",           "CANCELLED",         "UNKNOWN",          "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED", "NOT_FOUND",    "ALREADY_EXISTS",   "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",  "OUT_OF_RANGE",
    "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",      "DATA_LOSS",
    "UNAUTHENTICATED"};

bool knownMethod(std::string_view name) {
  for (std::string_view m : kMethods) {
    if (m == name) return true;
  }
  return false;
}

// Accepts whole numbers from 0 to 86400000, the milliseconds in a day, and applies the same
// ceiling to plain counts. The value is range-checked as 64 bits before it is narrowed, so
// 5000000000 is refused instead of being cut down to an int. On failure out keeps its old value.
bool readInt(const Json& v, int& out) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
  int64_t n = v.get<int64_t>();
  if (n < 0 || n > 24 * 3600 * 1000) return false;
  out = static_cast<int>(n);
  return true;
}

// Takes a code as a name in any letter case or as a number: "unavailable" is upper-cased, found at
// index 14 and gives 14. A number inside a string, such as "14", matches no name and fails. Unlike
// readInt, this can return false with out already overwritten, for example by 17.
bool readCode(const Json& v, int& out) {
  if (v.is_string()) {
    std::string name = v.get<std::string>();
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Starts at 1 because index 0 is OK, which is not a failure and so cannot be injected.
    for (size_t i = 1; i < kCodeNames.size(); ++i) {
      if (kCodeNames[i] == name) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  return readInt(v, out) && out >= 1 && out <= 16;
}

}  // namespace

nlohmann::ordered_json FaultsToJson(const Faults& f) {
  nlohmann::ordered_json j;
  // An explicit empty object makes an empty map print as {}; without it the key would be missing
  // when there are no entries.
  j["delay_ms"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : f.delayMs) j["delay_ms"][k] = v;
  j["answer_delay_ms"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : f.answerDelayMs) j["answer_delay_ms"][k] = v;
  j["fail"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : f.fail) {
    j["fail"][k] = {{"code", v.code}, {"count", v.count}, {"message", v.message}, {"reset", v.reset}};
  }
  j["unknown_workers"] = f.unknownWorkers;
  j["reject_results"] = f.rejectResults;
  j["reject_message"] = f.rejectMessage;
  j["reject_registrations"] = f.rejectRegistrations;
  j["reject_registration_message"] = f.rejectRegistrationMessage;
  j["get_task_wrong_type"] = f.getTaskWrongType;
  j["auth_api_absent"] = f.authApiAbsent;
  j["sessions_invalid"] = f.sessionsInvalid;
  j["mlm_proxy"] = f.mlmProxy;
  j["mlm_error_code"] = f.mlmErrorCode;
  j["freeze_grpc"] = f.freezeGrpc;
  j["wait_hint_ms"] = f.waitHintMs;
  j["malformed_tasks"] = f.malformedTasks;
  j["lose_answers"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : f.loseAnswers) j["lose_answers"][k] = v;
  return j;
}

std::string ApplyFaultsJson(Faults& target, const nlohmann::json& patch) {
  if (!patch.is_object()) return "faults must be a JSON object";
  Faults f = target;
  // Handled ahead of the loop so that the other keys of the same patch land on top of the
  // defaults. A patch with reset true and wait_hint_ms 500 therefore ends with defaults plus that
  // one value, wherever reset stands in the text.
  if (auto it = patch.find("reset"); it != patch.end()) {
    if (!it->is_boolean()) return "reset must be a boolean";
    if (it->get<bool>()) f = Faults{};
  }
  auto flag = [&](const char* key, bool& field) -> std::string {
    auto it = patch.find(key);
    if (it == patch.end()) return {};
    if (!it->is_boolean()) return std::string(key) + " must be a boolean";
    field = it->get<bool>();
    return {};
  };
  auto text = [&](const char* key, std::string& field) -> std::string {
    auto it = patch.find(key);
    if (it == patch.end()) return {};
    if (!it->is_string()) return std::string(key) + " must be a string";
    field = it->get<std::string>();
    return {};
  };
  // Walking the patch's own keys, not a fixed list of switches, is what lets a misspelt key reach
  // the final else and refuse the whole patch.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    std::string err;
    if (key == "reset") {
      continue;
    } else if (key == "delay_ms") {
      if (!it->is_object()) return "delay_ms must be an object of name: milliseconds";
      for (auto d = it->begin(); d != it->end(); ++d) {
        int ms = 0;
        if (!readInt(*d, ms)) return "delay_ms." + d.key() + " must be a whole number of milliseconds";
        // HTTP delays share this map with method delays, and a leading slash tells them apart. The
        // empty test must come first because the next one reads the first character.
        if (!knownMethod(d.key()) && (d.key().empty() || d.key()[0] != '/'))
          return "delay_ms key " + d.key() + " is neither a task-service method nor an HTTP path";
        // Zero removes the entry instead of storing it, so one delay can be lifted while the
        // others stay.
        if (ms == 0) {
          f.delayMs.erase(d.key());
        } else {
          f.delayMs[d.key()] = ms;
        }
      }
    } else if (key == "answer_delay_ms") {
      if (!it->is_object()) return "answer_delay_ms must be an object of method: milliseconds";
      for (auto d = it->begin(); d != it->end(); ++d) {
        int ms = 0;
        if (!readInt(*d, ms)) return "answer_delay_ms." + d.key() + " must be a whole number of milliseconds";
        if (!knownMethod(d.key())) return "answer_delay_ms key " + d.key() + " is not a task-service method";
        if (ms == 0) {
          f.answerDelayMs.erase(d.key());
        } else {
          f.answerDelayMs[d.key()] = ms;
        }
      }
    } else if (key == "unknown_workers") {
      err = flag("unknown_workers", f.unknownWorkers);
    } else if (key == "fail") {
      if (!it->is_object()) return "fail must be an object of method: {code, count, message}";
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (!knownMethod(m.key())) return "fail key " + m.key() + " is not a task-service method";
        if (!m->is_object()) return "fail." + m.key() + " must be an object";
        // Each entry starts from a fresh InjectedFailure, not from the one already stored.
        // Patching only the message of a method thus puts its code, count and reset back to the
        // struct's defaults.
        InjectedFailure inj;
        if (auto c = m->find("code"); c != m->end() && !readCode(*c, inj.code))
          return "fail." + m.key() + ".code must be a gRPC status code (1-16 or its name)";
        if (auto c = m->find("count"); c != m->end() && !readInt(*c, inj.count))
          return "fail." + m.key() + ".count must be a whole number";
        if (auto c = m->find("message"); c != m->end()) {
          if (!c->is_string()) return "fail." + m.key() + ".message must be a string";
          inj.message = c->get<std::string>();
        }
        if (auto c = m->find("reset"); c != m->end()) {
          if (!c->is_boolean()) return "fail." + m.key() + ".reset must be a boolean";
          inj.reset = c->get<bool>();
        }
        // The other fields are still checked when count is 0, so a bad code refuses the patch even
        // if the entry would only be erased.
        if (inj.count == 0) {
          f.fail.erase(m.key());
        } else {
          f.fail[m.key()] = inj;
        }
      }
    } else if (key == "reject_results") {
      err = flag("reject_results", f.rejectResults);
    } else if (key == "reject_message") {
      err = text("reject_message", f.rejectMessage);
    } else if (key == "reject_registrations") {
      err = flag("reject_registrations", f.rejectRegistrations);
    } else if (key == "reject_registration_message") {
      err = text("reject_registration_message", f.rejectRegistrationMessage);
    } else if (key == "get_task_wrong_type") {
      err = flag("get_task_wrong_type", f.getTaskWrongType);
    } else if (key == "auth_api_absent") {
      err = flag("auth_api_absent", f.authApiAbsent);
    } else if (key == "sessions_invalid") {
      err = flag("sessions_invalid", f.sessionsInvalid);
    } else if (key == "mlm_proxy") {
      err = flag("mlm_proxy", f.mlmProxy);
    } else if (key == "freeze_grpc") {
      err = flag("freeze_grpc", f.freezeGrpc);
    } else if (key == "mlm_error_code") {
      int code = 0;
      if (!readInt(*it, code) || (code != 0 && code != 1062 && code != 1145))
        return "mlm_error_code must be 0, 1062 or 1145";
      f.mlmErrorCode = code;
    } else if (key == "malformed_tasks") {
      // Reading straight into the field is fine here because readInt writes only on success and f
      // is still the working copy.
      if (!readInt(*it, f.malformedTasks)) return "malformed_tasks must be a whole number";
    } else if (key == "lose_answers") {
      if (!it->is_object()) return "lose_answers must be an object of method: count";
      for (auto d = it->begin(); d != it->end(); ++d) {
        int n = 0;
        if (!readInt(*d, n)) return "lose_answers." + d.key() + " must be a whole number";
        if (!knownMethod(d.key())) return "lose_answers key " + d.key() + " is not a task-service method";
        if (n == 0) {
          f.loseAnswers.erase(d.key());
        } else {
          f.loseAnswers[d.key()] = n;
        }
      }
    } else if (key == "wait_hint_ms") {
      if (!readInt(*it, f.waitHintMs)) return "wait_hint_ms must be a whole number";
    } else {
      return "unknown fault switch " + key;
    }
    if (!err.empty()) return err;
  }
  // The only write to target. An early return above leaves the caller's faults as they were.
  target = f;
  return {};
}

}  // namespace zelvorant::devmaster
