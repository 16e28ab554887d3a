/*
 * Wires the HTTP side of the server: account and network routes, express registration, an HTML
 * portal form and an admin API under two prefixes. A request first passes the pre-routing handler,
 * which can refuse it, delay it or answer 404 for an account API that is switched off. The route
 * handlers then read the token, parameters or body, call State and send its reply as JSON or HTML.
 * State is captured by reference and must outlive the server's handlers, while the hooks live in a
 * shared pointer held by the handlers that use them.
 */
#include "tools/devmaster/http_api.hpp"

#include <memory>
#include <thread>

#include "tools/devmaster/log.hpp"
#include "tools/devmaster/secrets.hpp"

namespace zelvorant::devmaster {
namespace {

constexpr char kJsonType[] = "application/json";
constexpr char kHtmlType[] = "text/html; charset=utf-8";
constexpr char kAuthPrefix[] = "/v1/auth/";
// Read twice: by the pre-routing check that guards these paths and by the loop that registers the
// admin routes. A prefix added here gets both; an admin route registered by hand under another
// prefix would skip the check.
constexpr const char* kAdminPrefixes[] = {"/_dev", "/admin"};

constexpr char kErrNoAuthApi[] = "account API not available";
constexpr char kErrSignupToken[] = "signup token missing or invalid";
constexpr char kErrMlmProxy[] = "MLM proxy is not configured";
constexpr char kErrInvalidJson[] = "invalid JSON body";
constexpr char kErrNotFound[] = "not found";
constexpr char kErrAdminLoopback[] = "the admin API answers loopback clients only";
constexpr char kErrAdminOrigin[] = "the admin API refuses requests from other web origins";
constexpr char kErrAdminHost[] = "the admin API answers requests addressed to a loopback name only";
constexpr char kErrAdminBody[] = "admin requests that change state need Content-Type: application/json";
constexpr char kErrNoAccount[] = "no account for that email or user id";
constexpr char kErrEmailOrUserId[] = "email or user_id is required";
constexpr char kErrTasksBody[] = "count must be a whole number and prompts a list of strings";

constexpr char kPortalTitle[] = "Complete your registration";
constexpr char kPortalMissingEmail[] = "The link has no email address.";
constexpr char kPortalUnknown[] = "No registration is waiting for this email address.";
constexpr char kPortalNamesRequired[] = "First and last name are required.";
constexpr char kPortalAlready[] = "This registration is already complete. You may update your details.";
constexpr char kPortalDone[] = "Registration complete. You can return to the app and continue.";

// Builds the result in one pass, so the ampersand of an entity just written is not escaped again:
// a<b&c becomes a&lt;b&amp;c. Quotes are included because the portal page puts values inside
// quoted attributes.
std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The ::ffff:127. form is how an IPv4 loopback client appears on an IPv6 socket that also accepts
// IPv4.
bool isLoopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// The host part of a Host header: "localhost:8081" -> "localhost", "[::1]:8081" -> "::1".
std::string hostOfHeader(const std::string& hostHeader) {
  // An IPv6 address contains colons itself, so the port cannot be cut at the first colon as below.
  // With no closing bracket the text is returned whole, and it then matches no loopback name.
  if (!hostHeader.empty() && hostHeader.front() == '[') {
    auto close = hostHeader.find(']');
    return close == std::string::npos ? hostHeader : hostHeader.substr(1, close - 1);
  }
  return hostHeader.substr(0, hostHeader.find(':'));
}

// Why an admin request is refused (status and text), or status 0 to let it through. The admin
// API changes the server's state, and any web page the user opens can send requests to a
// loopback port: a page of another origin names itself in Origin, a page that re-pointed its own
// DNS name at 127.0.0.1 shows that name in Host, and a form post (which needs no permission from
// the server) cannot carry a JSON content type. Tools and tests send none of these.
std::pair<int, const char*> adminRefusal(const httplib::Request& req) {
  if (!isLoopback(req.remote_addr)) return {403, kErrAdminLoopback};
  const std::string host = req.get_header_value("Host");
  // A request without a Host header skips the name test, while one with an empty Host is refused.
  if (req.has_header("Host")) {
    std::string name = Lower(hostOfHeader(host));
    if (name != "localhost" && !isLoopback(name)) return {403, kErrAdminHost};
  }
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) return {403, kErrAdminOrigin};
  if (req.method != "GET" && req.method != "HEAD") {
    std::string type = req.get_header_value("Content-Type");
    // Parameters after the semicolon are dropped first, so "application/json; charset=utf-8"
    // passes. A missing header gives an empty type and is refused with 415.
    if (Lower(Trim(type.substr(0, type.find(';')))) != kJsonType) return {415, kErrAdminBody};
  }
  return {0, nullptr};
}

void sendJson(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(body.dump(), kJsonType);
}

void sendReply(httplib::Response& res, const Reply& r) { sendJson(res, r.status, r.body); }

void sendError(httplib::Response& res, int status, const std::string& text) {
  OrderedJson j;
  j["error"] = text;
  sendJson(res, status, j);
}

// The bearer token of the request, trimmed; empty without one.
std::string bearer(const httplib::Request& req) {
  std::string h = Trim(req.get_header_value("Authorization"));
  // The scheme is matched in any letter case, together with its space: "bearer abc" gives "abc". A
  // header holding only the scheme was trimmed to six characters above and counts as no token.
  if (h.size() < 7 || Lower(h.substr(0, 7)) != "bearer ") return {};
  return Trim(h.substr(7));
}

// Exceptions are turned off, so malformed or empty text gives a discarded value instead of a
// throw. Handlers that want their own 400 answer must test for it.
Json parseBody(const httplib::Request& req) { return Json::parse(req.body, nullptr, false); }

// Without an account the page shows just the notice, which serves both the error pages and the
// final confirmation. With one, it adds a form filled from the account. The hidden field carries
// the email as the request gave it, so the post looks up the same account.
std::string portalPage(const std::string& notice, const std::optional<PortalAccount>& acc,
                       const std::string& email) {
  std::string html =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" + std::string(kPortalTitle) + "</title>"
      "<style>body{font-family:system-ui,sans-serif;background:#0d1117;color:#e6edf3;"
      "max-width:32rem;margin:3rem auto;padding:0 1rem}label{display:block;margin:.8rem 0 .2rem}"
      "input{width:100%;padding:.5rem;border-radius:6px;border:1px solid #30363d;"
      "background:#161b22;color:inherit}button{margin-top:1.2rem;padding:.6rem 1.2rem;"
      "border:0;border-radius:6px;background:#2f81f7;color:#fff;font-weight:600}"
      ".notice{padding:.6rem .8rem;border-radius:6px;background:#161b22;border:1px solid #30363d}"
      "</style></head><body><h1>" + std::string(kPortalTitle) + "</h1>\n";
  if (!notice.empty()) html += "<p class=\"notice\" id=\"notice\">" + htmlEscape(notice) + "</p>\n";
  if (acc) {
    html += "<p>Account: <strong id=\"email\">" + htmlEscape(acc->email) + "</strong></p>\n"
            "<form method=\"post\" action=\"/complete-registration\">"
            "<input type=\"hidden\" name=\"email\" value=\"" + htmlEscape(email) + "\">";
    // Only the value is escaped; name and label go in as they are and must stay fixed text from
    // this function.
    auto field = [&](const char* name, const char* label, const std::string& value) {
      html += "<label for=\"" + std::string(name) + "\">" + label + "</label><input id=\"" + name +
              "\" name=\"" + name + "\" value=\"" + htmlEscape(value) + "\">";
    };
    field("first_name", "First name", acc->firstName);
    field("last_name", "Last name", acc->lastName);
    field("phone", "Phone", acc->phone);
    field("region", "Region", acc->region);
    html += "<button type=\"submit\" id=\"confirm\">Confirm registration</button></form>\n";
  }
  return html + "</body></html>\n";
}

void sendHtml(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, kHtmlType);
}

}  // namespace

void InstallHttpApi(httplib::Server& server, State& state, HttpHooks hooksIn) {
  // The handlers run long after this function has returned, so the hooks are moved to shared
  // storage that the copied lambdas keep alive.
  auto hooks = std::make_shared<HttpHooks>(std::move(hooksIn));

  // Returns true when the request must be turned away. An empty configured token switches the
  // check off and lets sign-up requests through without one.
  auto signupRefused = [hooks](const httplib::Request& req) {
    return !hooks->signupToken.empty() && !ConstantTimeEquals(bearer(req), hooks->signupToken);
  };

  server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
    for (const char* prefix : kAdminPrefixes) {
      // The added slash limits the match to whole path segments, so /administrator is not treated
      // as an admin path.
      std::string p = std::string(prefix) + "/";
      if (req.path.rfind(p, 0) != 0) continue;
      if (auto [status, why] = adminRefusal(req); status != 0) {
        sendError(res, status, why);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Comes after the admin check, so a refused request is answered at once. The sleep holds the
    // thread that serves this request, and admin paths can be delayed too.
    if (int ms = state.DelayMs(req.path); ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    // The fault is read after the sleep, so a switch flipped during the delay already counts for
    // this request.
    if (req.path.rfind(kAuthPrefix, 0) == 0 && state.CurrentFaults().authApiAbsent) {
      sendError(res, 404, kErrNoAuthApi);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        // Answers that already carry a body keep it.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // The status already set is kept; only a JSON body is added, so clients can parse the
        // answer to an unknown path like other errors.
        sendError(res, res.status, kErrNotFound);
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Paths and methods only: query strings may carry an email address, and the
  // Authorization header is reported as present or not, never by value.
  server.set_logger([&state](const httplib::Request& req, const httplib::Response& res) {
    HttpRecord rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.status = res.status;
    rec.contentType = req.get_header_value("Content-Type");
    rec.hasAuthorization = req.has_header("Authorization");
    state.RecordHttp(rec);
    LogLine("http " + req.method + " " + req.path + " -> " + std::to_string(res.status));
  });

  // ---- accounts ----
  server.Post("/v1/auth/register", [&state, signupRefused](const httplib::Request& req,
                                                          httplib::Response& res) {
    // The token is tested before the body is parsed, so a caller without it gets 401 even when the
    // JSON is broken.
    if (signupRefused(req)) return sendError(res, 401, kErrSignupToken);
    Json body = parseBody(req);
    if (body.is_discarded()) return sendError(res, 400, kErrInvalidJson);
    sendReply(res, state.Register(body));
  });
  server.Post("/v1/auth/login", [&state](const httplib::Request& req, httplib::Response& res) {
    Json body = parseBody(req);
    if (body.is_discarded()) return sendError(res, 400, kErrInvalidJson);
    sendReply(res, state.Login(body));
  });
  server.Get("/v1/auth/me", [&state](const httplib::Request& req, httplib::Response& res) {
    sendReply(res, state.Me(bearer(req)));
  });
  server.Patch("/v1/auth/profile", [&state](const httplib::Request& req, httplib::Response& res) {
    // No parse check here or in enroll-device: a malformed body reaches State as a discarded
    // value, and the answer is whatever State returns for it.
    sendReply(res, state.UpdateProfile(bearer(req), parseBody(req)));
  });
  server.Delete("/v1/auth/logout", [&state](const httplib::Request& req, httplib::Response& res) {
    sendReply(res, state.Logout(bearer(req)));
  });

  // ---- network ----
  server.Post("/v1/network/enroll-device", [&state](const httplib::Request& req,
                                                    httplib::Response& res) {
    sendReply(res, state.EnrollDevice(bearer(req), parseBody(req)));
  });
  server.Get("/v1/network/summary", [&state](const httplib::Request& req, httplib::Response& res) {
    sendReply(res, state.Summary(bearer(req)));
  });

  // ---- express registration ----
  server.Post("/v1/mlm/light-register", [&state, signupRefused](const httplib::Request& req,
                                                               httplib::Response& res) {
    // This route's errors carry an extra "status" field, the boolean false, beside the text. The
    // HTTP code travels only in the response line, so sendError would give the wrong shape.
    auto refuse = [&](int status, const char* text) {
      OrderedJson j;
      j["status"] = false;
      j["error"] = text;
      sendJson(res, status, j);
    };
    if (signupRefused(req)) return refuse(401, kErrSignupToken);
    // Answered before the body is read, so with the proxy off even malformed JSON gets 503, not
    // 400.
    if (!state.CurrentFaults().mlmProxy) return refuse(503, kErrMlmProxy);
    Json body = parseBody(req);
    if (body.is_discarded()) return refuse(400, kErrInvalidJson);
    sendReply(res, state.LightRegister(body));
  });
  server.Get("/v1/mlm/registration-complete", [&state](const httplib::Request& req,
                                                       httplib::Response& res) {
    sendReply(res, state.RegistrationComplete(req.get_param_value("user_id")));
  });

  // ---- portal page ----
  server.Get("/complete-registration", [&state](const httplib::Request& req, httplib::Response& res) {
    std::string email = Trim(req.get_param_value("email"));
    if (email.empty()) return sendHtml(res, 400, portalPage(kPortalMissingEmail, std::nullopt, email));
    auto acc = state.FindAccount(email);
    if (!acc) return sendHtml(res, 404, portalPage(kPortalUnknown, std::nullopt, email));
    // A completed registration still gets the filled form, with a notice above it, so the details
    // can be changed again.
    std::string notice = acc->registrationStatus == "completed" ? kPortalAlready : "";
    sendHtml(res, 200, portalPage(notice, acc, email));
  });
  server.Post("/complete-registration", [&state](const httplib::Request& req, httplib::Response& res) {
    // httplib puts the fields of a URL-encoded form among the request parameters, so the post
    // reads them just as the GET reads its query.
    std::string email = Trim(req.get_param_value("email"));
    std::string first = Trim(req.get_param_value("first_name"));
    std::string last = Trim(req.get_param_value("last_name"));
    std::string phone = Trim(req.get_param_value("phone"));
    std::string region = Trim(req.get_param_value("region"));
    if (email.empty()) return sendHtml(res, 400, portalPage(kPortalMissingEmail, std::nullopt, email));
    auto acc = state.FindAccount(email);
    if (!acc) return sendHtml(res, 404, portalPage(kPortalUnknown, std::nullopt, email));
    if (first.empty() || last.empty()) {
      // Changes only the local copy of the account. The form comes back with what the user typed,
      // blanks included, while nothing is stored.
      acc->firstName = first;
      acc->lastName = last;
      acc->phone = phone;
      acc->region = region;
      return sendHtml(res, 400, portalPage(kPortalNamesRequired, acc, email));
    }
    // Lookup and update are separate calls on State, so the second result is checked again instead
    // of relying on the first.
    auto done = state.CompleteRegistration(email, first, last, phone, region);
    if (!done) return sendHtml(res, 404, portalPage(kPortalUnknown, std::nullopt, email));
    sendHtml(res, 200, portalPage(kPortalDone, std::nullopt, email));
  });

  // ---- admin ----
  for (const char* prefix : kAdminPrefixes) {
    std::string p(prefix);
    server.Get(p + "/state", [&state, hooks](const httplib::Request&, httplib::Response& res) {
      OrderedJson j = state.Snapshot();
      // Hooks are optional: an unset one reports 0 or an empty string, which keeps both keys in
      // the answer.
      j["grpc_connections"] = hooks->grpcConnections ? hooks->grpcConnections() : 0;
      j["portal_url"] = hooks->portalUrl ? hooks->portalUrl() : std::string();
      sendJson(res, 200, j);
    });
    server.Get(p + "/faults", [&state](const httplib::Request&, httplib::Response& res) {
      sendJson(res, 200, FaultsToJson(state.CurrentFaults()));
    });
    server.Post(p + "/faults", [&state, hooks](const httplib::Request& req, httplib::Response& res) {
      Json body = parseBody(req);
      if (body.is_discarded()) return sendError(res, 400, kErrInvalidJson);
      if (std::string err = state.UpdateFaults(body); !err.empty()) return sendError(res, 400, err);
      // Read back after the update because the patch may name only some switches. The freeze hook
      // gets the resulting value after each accepted patch, even one that does not mention
      // freeze_grpc, so a reset reaches it as well.
      Faults f = state.CurrentFaults();
      if (hooks->setFrozen) hooks->setFrozen(f.freezeGrpc);
      sendJson(res, 200, FaultsToJson(f));
    });
    server.Post(p + "/tasks", [&state](const httplib::Request& req, httplib::Response& res) {
      Json body = parseBody(req);
      // One test covers two cases, since a discarded value is not an object either. An empty
      // object passes and asks for zero tasks and no prompts.
      if (!body.is_object()) return sendError(res, 400, kErrTasksBody);
      int count = 0;
      std::vector<std::string> prompts;
      if (const Json* c = Member(body, "count"); c != nullptr) {
        // The range is tested on 64 bits before the value is read as int, so a huge count is
        // refused, not truncated.
        if (!c->is_number_integer() || c->get<int64_t>() < 0 || c->get<int64_t>() > 100000)
          return sendError(res, 400, kErrTasksBody);
        count = c->get<int>();
      }
      if (const Json* ps = Member(body, "prompts"); ps != nullptr) {
        if (!ps->is_array()) return sendError(res, 400, kErrTasksBody);
        // The list is checked to its end before AddTasks runs, so one non-string prompt means that
        // no task is added.
        for (const Json& v : *ps) {
          if (!v.is_string()) return sendError(res, 400, kErrTasksBody);
          prompts.push_back(v.get<std::string>());
        }
      }
      OrderedJson j;
      j["added"] = state.AddTasks(count, prompts);
      j["queue_size"] = state.QueueSize();
      sendJson(res, 200, j);
    });
    server.Post(p + "/complete-registration", [&state](const httplib::Request& req,
                                                       httplib::Response& res) {
      Json body = parseBody(req);
      std::string who = Trim(Text(body, "email"));
      // The user id is used only when the email is missing or blank; if both are given, the email
      // wins.
      if (who.empty()) who = Trim(Text(body, "user_id"));
      if (who.empty()) return sendError(res, 400, kErrEmailOrUserId);
      // Unlike the portal form, this route does not insist on names: empty ones are passed on to
      // State as they are.
      auto acc = state.CompleteRegistration(who, Text(body, "first_name"), Text(body, "last_name"),
                                            Text(body, "phone"), Text(body, "region"));
      if (!acc) return sendError(res, 404, kErrNoAccount);
      OrderedJson j;
      j["ok"] = true;
      j["email"] = acc->email;
      j["user_id"] = acc->userId;
      j["registration_status"] = acc->registrationStatus;
      sendJson(res, 200, j);
    });
    // The body is ignored, but as a POST the request still needs the JSON content type to get past
    // adminRefusal.
    server.Post(p + "/drop-connections", [hooks](const httplib::Request&, httplib::Response& res) {
      OrderedJson j;
      j["dropped"] = hooks->dropConnections ? hooks->dropConnections() : 0;
      sendJson(res, 200, j);
    });
  }
}

}  // namespace zelvorant::devmaster
