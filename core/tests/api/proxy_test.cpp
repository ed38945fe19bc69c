// Proxies for real: tinyproxy (HTTP, CONNECT) and microsocks (SOCKS5) on
// free loopback ports, the manual proxy rules with their log lines, and the
// desktop's proxy read through gsettings with its keyfile backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/src/api/http_client.h"
#include "core/src/api/system_proxy.h"
#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

// A proxy server run for one test.
class ProxyProcess {
 public:
  ProxyProcess(std::vector<std::string> args, unsigned short port) : port_(port) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it accepts connections.
    for (int i = 0; i < 500; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      std::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << args[0] << " did not start listening";
  }
  ~ProxyProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = 0;
  unsigned short port_;
};

std::unique_ptr<ProxyProcess> start_tinyproxy(const std::filesystem::path& dir, std::string_view basic_auth = {}) {
  const unsigned short port = free_port();
  const auto conf = dir / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
                      << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\nLogLevel Connect\n"
                      << (basic_auth.empty() ? "" : "BasicAuth " + std::string(basic_auth) + "\n");
  return std::make_unique<ProxyProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()},
                                        port);
}

std::unique_ptr<ProxyProcess> start_microsocks(std::string user = {}, std::string pass = {}) {
  const unsigned short port = free_port();
  std::vector<std::string> args{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
  return std::make_unique<ProxyProcess>(args, port);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forum().reset();
    forum().set_default("/api/p", R"({"status":200,"body":"via proxy"})");
    dir_ = tmp_.path();
  }
  TempDir tmp_{"orvel-proxy"};
  std::filesystem::path dir_;
};

TEST_F(ProxyTest, http_proxy_carries_the_traffic_with_basic_authentication) {
  auto proxy = start_tinyproxy(dir_, "alice s3cret");
  AppConfig config;
  config.proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());
  config.proxy_username = " alice ";
  config.proxy_password = "s3cret";
  CapturedLog log;
  auto client = use_config(config);
  ASSERT_TRUE(client->proxy());
  EXPECT_EQ(lines_with(log, "已应用自定义代理").size(), 1u);
  EXPECT_EQ(lines_with(log, R"("auth":"basic")").size(), 1u);
  EXPECT_EQ(lines_with(log, "s3cret").size(), 0u);
  EXPECT_EQ(fetch(get(forum().url("/api/p"))).body, "via proxy");
  const std::string proxy_log = read_file(dir_ / "tinyproxy.log");
  EXPECT_NE(proxy_log.find("CONNECT"), std::string::npos) << proxy_log;

  // The wrong password is refused by the proxy: the traffic really goes there.
  config.proxy_password = "wrong";
  use_config(config);
  EXPECT_NE(fetch(get(forum().url("/api/p"))).error, "");
}

TEST_F(ProxyTest, socks_proxy_with_the_socks_scheme_repaired_and_authentication) {
  auto proxy = start_microsocks("bob", "pw");
  AppConfig config;
  config.proxy_url = " SOCKS://127.0.0.1:" + std::to_string(proxy->port()) + " ";
  config.proxy_username = "bob";
  config.proxy_password = "pw";
  CapturedLog log;
  auto client = use_config(config);
  ASSERT_TRUE(client->proxy());
  EXPECT_EQ(client->proxy()->url, "socks5://127.0.0.1:" + std::to_string(proxy->port()));
  EXPECT_EQ(lines_with(log, R"("proxy":"socks5://127.0.0.1:)" + std::to_string(proxy->port()) + "\"").size(), 1u);
  EXPECT_EQ(fetch(get(forum().url("/api/p"))).body, "via proxy");

  config.proxy_password = "bad";
  use_config(config);
  EXPECT_NE(fetch(get(forum().url("/api/p"))).error, "");
}

TEST_F(ProxyTest, unusable_manual_proxies_are_logged_and_ignored) {
  const struct {
    std::string url;
    std::string warning;
    std::string logged_url;
  } cases[] = {
      {"ftp://127.0.0.1:21", "代理地址格式非法，配置无效已忽略", "ftp://127.0.0.1:21"},
      {"http://127.0.0.1:80", "代理地址缺少 host 或 port，配置无效已忽略", "http://127.0.0.1:80"},
      {"not a url", "代理地址格式非法，配置无效已忽略", "not a url"},
      // Credentials in the address never reach the log.
      {"ftp://carol:hunter2@127.0.0.1:21", "代理地址格式非法，配置无效已忽略", "ftp://***@127.0.0.1:21"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.proxy_url = c.url;
    CapturedLog log;
    auto client = use_config(config);
    EXPECT_FALSE(client->proxy()) << c.url;
    const auto warns = lines_with(log, c.warning);
    ASSERT_EQ(warns.size(), 1u) << c.url;
    EXPECT_NE(warns[0].find(R"("url":")" + c.logged_url + "\""), std::string::npos) << warns[0];
    EXPECT_EQ(lines_with(log, "hunter2").size(), 0u);
  }
}

TEST_F(ProxyTest, user_name_rules_for_basic_authentication) {
  AppConfig config;
  config.proxy_url = "http://127.0.0.1:3128";
  config.proxy_username = "   ";
  config.proxy_password = "x";
  auto client = use_config(config);
  ASSERT_TRUE(client->proxy());
  EXPECT_FALSE(client->proxy()->basic_auth);

  config.proxy_username = "u";
  config.proxy_password = "";
  client = use_config(config);
  ASSERT_TRUE(client->proxy()->basic_auth);
  EXPECT_EQ(client->proxy()->basic_auth->first, "u");
  EXPECT_EQ(client->proxy()->basic_auth->second, "");
}

// The desktop's settings in a private keyfile, read by the real gsettings.
class SystemProxyTest : public ProxyTest {
 protected:
  void write_settings(std::string_view mode, std::string_view host, int port) {
    env_.set("GSETTINGS_BACKEND", "keyfile");
    env_.set("XDG_CONFIG_HOME", dir_.c_str());
    std::filesystem::create_directories(dir_ / "glib-2.0/settings");
    std::ofstream(dir_ / "glib-2.0/settings/keyfile")
        << "[system/proxy]\nmode='" << mode << "'\n\n[system/proxy/http]\nhost='" << host << "'\nport=" << port
        << "\n";
  }
  ScopedEnv env_;
};

TEST_F(SystemProxyTest, a_manual_desktop_proxy_carries_the_traffic_as_http) {
  auto proxy = start_tinyproxy(dir_);
  write_settings("manual", "127.0.0.1", proxy->port());
  auto desktop = api::read_system_proxy();
  ASSERT_TRUE(desktop) << desktop.error().message();
  EXPECT_TRUE(desktop->manual);
  EXPECT_EQ(desktop->host, "127.0.0.1");

  AppConfig config;
  config.use_system_proxy = true;
  CapturedLog log;
  auto client = use_config(config);
  ASSERT_TRUE(client->proxy());
  EXPECT_EQ(client->proxy()->url, "http://127.0.0.1:" + std::to_string(proxy->port()));
  EXPECT_EQ(lines_with(log, "已按系统代理设置转发流量").size(), 1u);
  EXPECT_EQ(fetch(get(forum().url("/api/p"))).body, "via proxy");
  EXPECT_NE(read_file(dir_ / "tinyproxy.log").find("CONNECT"), std::string::npos);
}

TEST_F(SystemProxyTest, no_proxy_without_a_log_line_when_the_desktop_has_none) {
  const struct {
    std::string mode;
    std::string host;
    int port;
  } cases[] = {{"manual", "127.0.0.1", 0}, {"manual", "", 8080}, {"none", "127.0.0.1", 8080}};
  for (const auto& c : cases) {
    write_settings(c.mode, c.host, c.port);
    AppConfig config;
    config.use_system_proxy = true;
    CapturedLog log;
    auto client = use_config(config);
    EXPECT_FALSE(client->proxy()) << c.mode << c.host << c.port;
    EXPECT_EQ(lines_with(log, "代理").size(), 0u);
  }
}

TEST_F(SystemProxyTest, a_valid_manual_proxy_wins_and_a_bad_one_falls_back_to_the_desktop) {
  write_settings("manual", "127.0.0.1", 18080);
  AppConfig config;
  config.use_system_proxy = true;
  config.proxy_url = "http://127.0.0.1:3128";
  EXPECT_EQ(use_config(config)->proxy()->url, "http://127.0.0.1:3128");
  config.proxy_url = "http://127.0.0.1:80";  // the default port counts as none
  EXPECT_EQ(use_config(config)->proxy()->url, "http://127.0.0.1:18080");
}

TEST(SettingsText, reads_printed_values) {
  EXPECT_EQ(*api::parse_settings_string("'manual'\n"), "manual");
  EXPECT_EQ(*api::parse_settings_string(R"('it\'s \u4e2d')"), "it's 中");
  EXPECT_EQ(*api::parse_settings_string(R"("a'b")"), "a'b");
  EXPECT_FALSE(api::parse_settings_string("manual"));
  EXPECT_FALSE(api::parse_settings_string(R"('\u12')"));
  EXPECT_EQ(*api::parse_settings_integer("8080\n"), 8080);
  EXPECT_EQ(*api::parse_settings_integer("int32 3128"), 3128);
  EXPECT_FALSE(api::parse_settings_integer("'8080'"));
}

}  // namespace
}  // namespace orvel::core::testing
