/*
 * Dispatches calls by method name to an App object and hands the result back as JSON text. A
 * static table maps each name to an argument count and a lambda; CallBound looks the name up,
 * turns the JSON argument list into strings and runs the lambda. The lambdas index their arguments
 * without checking, so they rely on CallBound sizing the vector to the declared count first.
 * Errors from App pass through unchanged, while successful values go through one of the encoders
 * or straight through ToJSON.
 */
#include "app/bindings.hpp"

#include <functional>
#include <map>

namespace zelvorant::app {

namespace {

using Args = std::vector<std::string>;
using Handler = std::function<core::Result<std::string>(App&, const Args&)>;

// The JSON literal returned for calls that succeed but have no value, so a caller can still parse
// the reply.
constexpr char kNull[] = "null";

// For results whose value can serialise itself. The ToJSON output is passed on as it is, without
// quoting, so it must already be complete JSON.
template <typename T>
core::Result<std::string> encode(const core::Result<T>& r) {
  if (!r.ok()) return r.error();
  return r->ToJSON();
}

// A text result travels as a JSON string.
core::Result<std::string> encodeText(const core::Result<std::string>& r) {
  // The error has to be returned before the value is read, since a failed result has no value to
  // quote.
  if (!r.ok()) return r.error();
  return core::JsonQuote(*r);
}

// A void result has nothing to serialise, so success becomes the null literal and failure keeps
// its error.
core::Result<std::string> encodeVoid(const core::Result<void>& r) {
  if (!r.ok()) return r.error();
  return std::string(kNull);
}

// Methods whose argument is a record: an object or list arrives as its JSON text.
bool takesRecord(const std::string& method) { return method == "SetMiningSettings"; }

// One table entry. The arity must cover the highest index the lambda reads: a lambda using v[3]
// needs an arity of at least 4, because CallBound allocates exactly that many strings.
struct Method {
  size_t arity;
  Handler fn;
};

// Built on first use and shared by all three public functions, so names, arities and handlers
// cannot drift apart. The map keeps its keys sorted, which also fixes the order of
// BoundMethodNames. To add a method, add an entry here; if it takes a record, takesRecord must
// name it too.
const std::map<std::string, Method>& table() {
  static const std::map<std::string, Method> kTable = {
      {"Login", {2, [](App& a, const Args& v) { return encodeVoid(a.Login(v[0], v[1])); }}},
      {"Logout", {0, [](App& a, const Args&) -> core::Result<std::string> { a.Logout(); return std::string(kNull); }}},
      {"Session", {0, [](App& a, const Args&) -> core::Result<std::string> { return a.Session().ToJSON(); }}},
      {"LoginExpress", {2, [](App& a, const Args& v) { return encodeVoid(a.LoginExpress(v[0], v[1])); }}},
      {"OpenExpressCompleteRegistration",
       {1, [](App& a, const Args& v) { return encodeVoid(a.OpenExpressCompleteRegistration(v[0])); }}},
      {"PollExpressRegistrationStatus",
       {0, [](App& a, const Args&) -> core::Result<std::string> { return a.PollExpressRegistrationStatus().ToJSON(); }}},
      {"CompleteExpressRegistration",
       {1, [](App& a, const Args& v) { return encodeVoid(a.CompleteExpressRegistration(v[0])); }}},
      {"RefreshRegistrationStatus",
       {0, [](App& a, const Args&) -> core::Result<std::string> { return a.RefreshRegistrationStatus().ToJSON(); }}},
      {"RegisterLeader",
       {6, [](App& a, const Args& v) { return encodeVoid(a.RegisterLeader(v[0], v[1], v[2], v[3], v[4], v[5])); }}},
      {"GetUserProfile", {0, [](App& a, const Args&) { return encode(a.GetUserProfile()); }}},
      {"UpdateProfile", {4, [](App& a, const Args& v) { return encodeVoid(a.UpdateProfile(v[0], v[1], v[2], v[3])); }}},
      {"GetNetworkSummary", {0, [](App& a, const Args&) { return encode(a.GetNetworkSummary()); }}},
      {"RepairLocalAIEngine", {0, [](App& a, const Args&) { return encodeVoid(a.RepairLocalAIEngine()); }}},
      {"PrepareLocalInferenceForLaunch",
       {0, [](App& a, const Args&) { return encodeVoid(a.PrepareLocalInferenceForLaunch()); }}},
      {"CheckOllamaMiningPrerequisites",
       {0, [](App& a, const Args&) { return encodeVoid(a.CheckOllamaMiningPrerequisites()); }}},
      {"CancelLocalInference",
       {0, [](App& a, const Args&) -> core::Result<std::string> { a.CancelLocalInference(); return std::string(kNull); }}},
      {"CheckLocalModel", {0, [](App& a, const Args&) { return encode(a.CheckLocalModel()); }}},
      {"GetEngineLog",
       {0, [](App& a, const Args&) -> core::Result<std::string> { return a.GetEngineLog().ToJSON(); }}},
      {"StartMining", {0, [](App& a, const Args&) { return encodeVoid(a.StartMining()); }}},
      {"StopMining", {0, [](App& a, const Args&) -> core::Result<std::string> { a.StopMining(); return std::string(kNull); }}},
      {"RetryMiningNow",
       {0, [](App& a, const Args&) -> core::Result<std::string> { a.RetryMiningNow(); return std::string(kNull); }}},
      {"GetMiningStatus",
       {0, [](App& a, const Args&) -> core::Result<std::string> { return a.GetMiningStatus().ToJSON(); }}},
      {"GetMiningHistory", {1, [](App& a, const Args& v) { return encode(a.GetMiningHistory(v[0])); }}},
      {"GetReceipts", {1, [](App& a, const Args& v) { return encode(a.GetReceipts(v[0])); }}},
      {"GetReceiptsCSV", {1, [](App& a, const Args& v) { return encodeText(a.GetReceiptsCSV(v[0])); }}},
      {"GetHardwareProfile", {0, [](App& a, const Args&) { return encode(a.GetHardwareProfile()); }}},
      {"RefreshHardwareProfile", {0, [](App& a, const Args&) { return encode(a.RefreshHardwareProfile()); }}},
      {"GetMiningSettings",
       {0, [](App& a, const Args&) -> core::Result<std::string> { return a.GetMiningSettings().ToJSON(); }}},
      {"SetMiningSettings", {1, [](App& a, const Args& v) { return encode(a.SetMiningSettings(v[0])); }}},
      {"GetThermalReadings",
       {0, [](App& a, const Args&) -> core::Result<std::string> { return a.GetThermalReadings().ToJSON(); }}},
      {"TaskChannel", {0, [](App& a, const Args&) -> core::Result<std::string> { return a.TaskChannel().ToJSON(); }}},
      {"GetAbout", {0, [](App& a, const Args&) -> core::Result<std::string> { return a.GetAbout().ToJSON(); }}},
      {"SetAutostart", {1, [](App& a, const Args& v) { return encode(a.SetAutostart(v[0])); }}},
      {"GetLogs", {0, [](App& a, const Args&) -> core::Result<std::string> { return a.GetLogs().ToJSON(); }}},
      {"OpenLogsFolder", {0, [](App& a, const Args&) { return encodeVoid(a.OpenLogsFolder()); }}},
      {"SaveDiagnostics", {0, [](App& a, const Args&) { return encode(a.SaveDiagnostics("")); }}},
  };
  return kTable;
}

}  // namespace

// The list is copied from the table keys once, on the first call, and the same vector is returned
// by reference afterwards. Names come out in the map's byte order, so "GetAbout" precedes "Login".
const std::vector<std::string>& BoundMethodNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const auto& [name, m] : table()) names.push_back(name);
    return names;
  }();
  return kNames;
}

// Returns 0 for an unknown name as well as for a method without arguments, so the result alone
// cannot tell whether a method exists.
size_t BoundMethodArity(const std::string& method) {
  auto it = table().find(method);
  return it == table().end() ? 0 : it->second.arity;
}

// Runs one bound method. An unknown name, a non-list argument value, too many arguments or an
// argument of the wrong type gives an error before the handler is reached. Too few arguments are
// accepted.
core::Result<std::string> CallBound(App& app, const std::string& method, const core::Json& args) {
  auto it = table().find(method);
  if (it == table().end()) return core::Error::New("unknown method " + core::Quote(method), core::ErrorKind::kNotExist);
  // Null stands for an empty argument list, so a method without arguments can be called without
  // building one.
  if (!args.is_array() && !args.is_null()) {
    return core::Error::New("arguments of " + method + " must be a list", core::ErrorKind::kInvalidInput);
  }
  // Extra arguments are refused rather than dropped: three values for "Login", whose arity is 2,
  // give an error.
  if (args.is_array() && args.size() > it->second.arity) {
    return core::Error::New(method + " takes " + std::to_string(it->second.arity) + " arguments, not " +
                                std::to_string(args.size()),
                            core::ErrorKind::kInvalidInput);
  }
  // Sized by arity, not by the number of arguments received, so every index a handler reads
  // exists. Positions left unfilled stay empty strings: "UpdateProfile" called with ["a", null]
  // yields "a" followed by three empty strings.
  Args values(it->second.arity);
  for (size_t i = 0; i < values.size() && args.is_array() && i < args.size(); ++i) {
    const auto& a = args[i];
    // A null keeps its place as an empty string, so later arguments do not shift. The handler
    // cannot tell it from an omitted argument or an explicit "".
    if (a.is_null()) continue;
    // This must come before the string check, which would reject an object or list. A record
    // already sent as text falls through and is passed on unchanged.
    if (takesRecord(method) && (a.is_object() || a.is_array())) {
      values[i] = a.dump();
      continue;
    }
    // Numbers and booleans are not converted, even for a record method. The message counts from 1,
    // so index 0 is reported as argument 1.
    if (!a.is_string()) {
      return core::Error::New("argument " + std::to_string(i + 1) + " of " + method + " must be a text",
                              core::ErrorKind::kInvalidInput);
    }
    values[i] = a.get<std::string>();
  }
  return it->second.fn(app, values);
}

}  // namespace zelvorant::app
