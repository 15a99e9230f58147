// The web panel in a real browser: the loopback build of the agent enrolls and delivers to the
// running pg_vela_central, then Debian's headless Chromium, driven through chromedriver's
// WebDriver protocol, opens the dashboard address the agent printed, reads the DOM, keeps a
// screenshot of the server page, and claims the orphan server through its form.
//
// The browser trusts the loopback test CA through an NSS database in a private home, so no
// certificate check is switched off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "service/seal_for_test.h"
#include "support/central_service.h"
#include "support/scratch.h"

// POSIX leaves this declaration to the program. Both spawning places below read it to pass the
// test's environment on to the child.
extern char** environ;

namespace vela::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromedriver = "/usr/bin/chromedriver";
// The WebDriver standard names an element reference by this fixed key; find reads each element's
// id under it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Runs a program to its end with its output in `outPath`; returns its exit status.
int run(const std::vector<std::string>& args, const std::string& outPath, const std::string& cwd = "",
        const std::vector<std::string>& env = {}) {
  // A copy, because posix_spawn takes pointers to writable characters. The raw pointers refer into
  // these strings, so the vector must not grow after they are taken; the environment strings below
  // follow the same rule.
  std::vector<std::string> argv = args;
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // The caller's variables are put ahead of the inherited ones, so a lookup that takes the first
  // match, as getenv of glibc does, finds the caller's value.
  std::vector<std::string> envStrings(env);
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envRaw;
  for (auto& e : envStrings) envRaw.push_back(e.data());
  envRaw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added, so the directory changes first and a
  // relative output path is then opened inside it.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Added after the open, so standard error is joined to the file and not to the test's own
  // output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // The result stays -1 when the program cannot be started and becomes -1 again when a signal ends
  // it, so 0 means that it ran and succeeded.
  int status = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, raw.data(), envRaw.data()) == 0) {
    ::waitpid(pid, &status, 0);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, which makes the kernel pick a free one on bind; getsockname then
  // writes the choice back into this structure.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// chromedriver on a loopback port, with a home whose NSS database trusts the test CA; the
// browsers it starts inherit that home.
class Chromedriver {
 public:
  // Prepares the trust database first, then starts chromedriver and returns only once it answers,
  // so a constructed object can take a session at once.
  explicit Chromedriver(const std::string& caFile) : port_(freePort()) {
    // The place under the home directory where Chromium on Linux looks for its user certificates.
    const std::string nss = home_.path() + "/.pki/nssdb";
    fs::create_directories(nss);
    const std::string log = home_.path() + "/certutil.txt";
    // The first command creates an empty database and the second adds the CA to it, trusted only
    // for issuing server certificates. If the first fails the second is not run, and each run
    // truncates the log, so the text in the exception belongs to the command that failed.
    if (run({"/usr/bin/certutil", "-d", "sql:" + nss, "-N", "--empty-password"}, log) != 0 ||
        run({"/usr/bin/certutil", "-d", "sql:" + nss, "-A", "-t", "C,,", "-n", "pg_vela loopback test CA",
             "-i", caFile},
            log) != 0) {
      throw std::runtime_error("certutil failed: " + home_.read("certutil.txt"));
    }
    std::vector<std::string> argv = {kChromedriver, "--port=" + std::to_string(port_)};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    // The private home replaces the inherited one: the loop skips the old HOME, so the child sees
    // a single value.
    std::vector<std::string> envStrings = {"HOME=" + home_.path()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 5) != "HOME=") envStrings.emplace_back(*e);
    }
    std::vector<char*> envRaw;
    for (auto& e : envStrings) envRaw.push_back(e.data());
    envRaw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string logPath = home_.path() + "/chromedriver.log";
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own, so the browsers it started can be stopped with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawn(&pid_, kChromedriver, &actions, &attr, raw.data(), envRaw.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start chromedriver");
    httplib::Client probe("127.0.0.1", port_);
    // Up to 200 tries with a pause of 50 ms, so about 10 s on top of the requests themselves. The
    // return inside the loop is the successful end of the constructor.
    for (int i = 0; i < 200; ++i) {
      if (auto res = probe.Get("/status"); res && res->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("chromedriver did not start: " + home_.read("chromedriver.log"));
  }
  ~Chromedriver() {
    // The group id equals the pid because the group was set to 0 at the start, so the negative pid
    // reaches chromedriver and the browsers in its group. Without a started child, -1 would be
    // negated to 1, another process altogether. Waiting then reaps chromedriver before the home
    // directory member is destroyed.
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string profileDir() const { return home_.path() + "/profile"; }

 private:
  ScratchDir home_;
  int port_;
  pid_t pid_ = -1;
};

// The few WebDriver commands the test needs.
class Browser {
 public:
  // Opens one browser session that later commands are addressed to. Only the port is taken from
  // the driver, but the driver must outlive this object so that the session can still be closed.
  explicit Browser(const Chromedriver& driver) : client_("127.0.0.1", driver.port()) {
    // Commands such as opening an address answer only when the page has loaded, so they are
    // allowed much longer than a plain request.
    client_.set_read_timeout(60);
    json args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1500,2600",
                 "--user-data-dir=" + driver.profileDir()};
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"browserName", "chrome"},
                     {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
    session_ = call("POST", "/session", caps)["sessionId"];
  }
  ~Browser() {
    // Calls the client directly instead of call, which throws when there is no answer; a
    // destructor must not do that. Without a session there is nothing to delete.
    if (!session_.empty()) client_.Delete(("/session/" + session_).c_str());
  }

  void open(const std::string& url) { call("POST", path("/url"), {{"url", url}}); }
  std::string currentURL() { return call("GET", path("/url"))["value"]; }
  std::string source() { return call("GET", path("/source"))["value"]; }
  std::vector<std::string> find(const std::string& css) {
    std::vector<std::string> ids;
    // The plural endpoint answers a selector without matches with an empty list and not with an
    // error, so callers can also use find to show that something is absent.
    const json found = call("POST", path("/elements"), {{"using", "css selector"}, {"value", css}});
    for (const auto& e : found["value"]) ids.push_back(e[kElementKey]);
    return ids;
  }
  // A click that submits a form can return before the browser has the next page, more so on a
  // loaded machine, so the page is given a while to show the element.
  std::string one(const std::string& css) {
    std::vector<std::string> ids;
    // 100 tries with a pause of 100 ms, so roughly 10 s. Exactly one match is required: a selector
    // that keeps matching two elements fails as surely as one that matches none.
    for (int i = 0; i < 100; ++i) {
      ids = find(css);
      if (ids.size() == 1) return ids[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error(css + ": " + std::to_string(ids.size()) + " elements on " + currentURL() +
                             ", which reads:\n" + text(find("body").at(0)));
  }
  // The address once the browser has left `from`, or `from` if it never does.
  std::string urlAfterLeaving(const std::string& from) {
    std::string url = currentURL();
    // The same wait of roughly 10 s. A page that reloads under the same address cannot be told
    // from one that never left, so callers use this where the address is due to change.
    for (int i = 0; i < 100 && url == from; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      url = currentURL();
    }
    return url;
  }
  std::string attribute(const std::string& element, const std::string& name) {
    // A missing attribute comes back as JSON null, which is turned into an empty string here.
    const json v = call("GET", path("/element/" + element + "/attribute/" + name))["value"];
    return v.is_string() ? v.get<std::string>() : "";
  }
  std::string text(const std::string& element) { return call("GET", path("/element/" + element + "/text"))["value"]; }
  void type(const std::string& element, const std::string& text) {
    call("POST", path("/element/" + element + "/value"), {{"text", text}});
  }
  // The endpoint wants a JSON object even without parameters; the default body of call would be
  // sent as null.
  void click(const std::string& element) { call("POST", path("/element/" + element + "/click"), json::object()); }
  std::string screenshotPng() { return unbase64(call("GET", path("/screenshot"))["value"].get<std::string>()); }

 private:
  std::string path(const std::string& rest) const { return "/session/" + session_ + rest; }
  // Sends GET for that method and POST for any other. A missing answer or a status other than 200
  // is thrown, so callers read the result without checking it.
  json call(const std::string& method, const std::string& p, const json& body = nullptr) {
    auto res = method == "GET" ? client_.Get(p.c_str()) : client_.Post(p.c_str(), body.dump(), "application/json");
    if (!res) throw std::runtime_error("WebDriver " + p + ": no answer");
    // Parses without exceptions, so a body that is not JSON still reaches the status check, whose
    // message then quotes it.
    json answer = json::parse(res->body, nullptr, false);
    if (res->status != 200) throw std::runtime_error("WebDriver " + p + ": " + res->body.substr(0, 500));
    // Only the reply to a new session is unwrapped: {"value":{"sessionId":"a"}} returns the inner
    // object, while {"value":"text"} is returned whole and the caller picks out value.
    return answer.contains("value") && answer["value"].is_object() && answer["value"].contains("sessionId")
               ? answer["value"]
               : answer;
  }

  httplib::Client client_;
  std::string session_;
};

TEST(PanelBrowser, TheDashboardAddressTheAgentPrintsShowsChartsAndTheClaimFormWorks) {
  ASSERT_TRUE(fs::exists(kChromium) && fs::exists(kChromedriver))
      << "chromium and chromium-driver are installed by scripts/setup.sh";
  CentralService service({.httpsAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"}});
  service.addAccount("owner@example.com");

  // Two scheduled runs: the first enrolls the host and prints the claim block, the second
  // delivers again, so every chart has more than one point.
  ScratchDir agentDir;
  // Both runs use the same directory, so the second is made by the host the first enrolled; the
  // two payloads counted under one server id below depend on that.
  const BinaryRun first = runLoopbackAgentIn(agentDir, {"-freq", "03m"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const BinaryRun second = runLoopbackAgentIn(agentDir, {"-freq", "03m"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex("🌐 Dashboard: (https://127\\.0\\.0\\.2:[0-9]+/vla/server/(srv[A-Z0-9]+))")))
      << first.out;
  // Groups are numbered by their opening parenthesis: the outer one is the whole address and the
  // inner one the server id at its end.
  const std::string dashboard = m[1];
  const std::string serverId = m[2];
  ASSERT_EQ(service.query("SELECT count(*) FROM payloads WHERE server_id = '" + serverId + "'")[0][0], "2");
  const std::string hostname = service.query("SELECT hostname FROM servers WHERE server_id = '" + serverId + "'")[0][0];

  // Declared before the browser, so it is destroyed after it and the session can be closed while
  // chromedriver still runs.
  Chromedriver driver(service.caFile());
  Browser browser(driver);
  browser.open(dashboard);
  EXPECT_EQ(browser.currentURL(), dashboard);
  EXPECT_NE(browser.text(browser.one("h1")).find(hostname), std::string::npos);
  EXPECT_NE(browser.text(browser.one("#facts")).find("orphan (not associated)"), std::string::npos);
  const auto charts = browser.find("svg.chart");
  ASSERT_EQ(charts.size(), 7u);
  for (const std::string chart : {"cpu", "load", "memory"}) {
    const std::string points = browser.attribute(browser.one("#chart-" + chart), "data-points");
    EXPECT_FALSE(points.empty()) << chart;
    // A value that is not a number reads as 0 and fails too. Two deliveries are behind each chart,
    // hence at least two points.
    EXPECT_GE(std::atoi(points.c_str()), 2) << chart;
    // One line is drawn per plotted series: three for load, two for memory and one for cpu.
    EXPECT_EQ(browser.find("#chart-" + chart + " polyline").size(), chart == "load" ? 3u : chart == "memory" ? 2u : 1u)
        << chart;
  }
  EXPECT_FALSE(browser.find("tr.metric[data-metric=\"CPU_USAGE\"]").empty());
  EXPECT_FALSE(browser.find("section.family[data-family=\"Memory\"]").empty());

  const std::string artifacts = VELA_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const std::string screenshot = artifacts + "/panel_server_page.png";
  const std::string png = browser.screenshotPng();
  // The eight bytes of the PNG signature, checked before the file is written so that a failed
  // capture is not kept as an artifact.
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::ofstream(screenshot, std::ios::binary) << png;
  std::cout << "[ ARTIFACT ] screenshot of the server page: " << screenshot << "\n";

  // The claim steps: open the address, log in, associate.
  browser.click(browser.one("#claim-login"));
  browser.type(browser.one("input[name=token]"), service.operatorToken());
  // Read before the click, so that the wait afterwards knows which address has to be left.
  const std::string loginPage = browser.currentURL();
  browser.click(browser.one("main form button[type=submit]"));
  // The login must lead back to the server page it was started from, where the claim form is
  // filled in next.
  ASSERT_EQ(browser.urlAfterLeaving(loginPage), dashboard) << browser.text(browser.one("main"));
  // Typed in a different case from the account's address; the claim has to find the account all
  // the same, and the checks below expect the lower-case form.
  browser.type(browser.one("#claim input[name=email]"), "Owner@Example.com");
  browser.click(browser.one("#claim button[type=submit]"));
  EXPECT_EQ(browser.urlAfterLeaving(dashboard), dashboard + "?notice=claimed");
  EXPECT_EQ(browser.text(browser.one("#notice")), "The server is now associated with the account.");
  EXPECT_NE(browser.text(browser.one("#facts")).find("claimed by owner@example.com"), std::string::npos);
  // The wait for the notice address has already passed, so this looks at the page after the claim
  // and not at the old one with its form.
  EXPECT_TRUE(browser.find("#claim").empty());
  // Compares the whole table, so it shows that this claim made the only association.
  EXPECT_EQ(service.query("SELECT server_id, email FROM associations"),
            (std::vector<std::vector<std::string>>{{serverId, "owner@example.com"}}));
}

}  // namespace
}  // namespace vela::testing
