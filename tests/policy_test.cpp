// The URL policy: its file's form, the checks on the file itself, and which
// URLs a policy lets through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/policy.h"
#include "protocol/process.h"

event_base *ev_base;
logger *plgr;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using strings = std::vector<std::string>;

const unsigned char *bytes(const std::string &text)
{
	return reinterpret_cast<const unsigned char *>(text.data());
}

url_policy allowing(strings schemes)
{
	url_policy policy;
	policy.every_scheme = false;
	policy.schemes = std::move(schemes);
	return policy;
}

struct parse_case {
	std::string text;
	// Set: the schemes of an accepted file; unset with no error: every scheme.
	std::optional<strings> schemes;
	std::string error;
};

TEST(ParsePolicy, Table)
{
	const parse_case cases[] = {
		{"", std::nullopt, ""},
		{"# nothing set yet\n\n  \t\n#schemes = https\n", std::nullopt, ""},
		{"schemes = https http mailto\n", strings{"https", "http", "mailto"}, ""},
		{"schemes=https", strings{"https"}, ""},
		{"  schemes\t=\tHTTPS  Mailto https \r\n", strings{"https", "mailto"}, ""},
		{"schemes =\n", strings{}, ""},
		{"schemes = web+app x-custom.v2\n", strings{"web+app", "x-custom.v2"}, ""},
		{"[quillmere]\nschemes = https\n", {}, "f:1: section headers are not allowed"},
		{"# web only\nschemes: https\n", {}, "f:2: expected '=' after the key, not ':'"},
		{"schemes = https\nschemes = http\n", {}, "f:2: key schemes given twice"},
		{"schemes = https\n\n\nscheme = http\n", {}, "f:4: unknown key scheme"},
		{"Schemes = https\n", {}, "f:1: unknown key Schemes"},
		{"sch emes = https\n", {}, "f:1: unknown key"},
		// A name too long to repeat would swamp the record.
		{std::string(65, 'k') + " = https\n", {}, "f:1: unknown key"},
		{"schemes https\n", {}, "f:1: expected key = value"},
		{" = https\n", {}, "f:1: missing key before '='"},
		{"schemes = https: mailto\n", {}, "f:1: not a scheme: https:"},
		{"schemes = https # web\n", {}, "f:1: not a scheme: #"},
		{"schemes = 9p\n", {}, "f:1: not a scheme: 9p"},
		{"schemes = ht\x01tp\n", {}, "f:1: not a scheme"},
		{"schemes = https\0 file\n"s, {}, "f:1: NUL byte in line"},
	};
	for (const parse_case &c : cases) {
		SCOPED_TRACE(c.text);
		url_policy policy = allowing({"untouched"});
		policy_error error {};
		int r = parse_policy(c.text, "f", &policy, &error);
		if (!c.error.empty()) {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(error.text, c.error);
			EXPECT_EQ(policy.schemes, strings{"untouched"});
			continue;
		}
		ASSERT_EQ(r, 0) << error.text;
		EXPECT_EQ(policy.every_scheme, !c.schemes.has_value());
		EXPECT_EQ(policy.schemes, c.schemes.value_or(strings{}));
	}
}

// Hosts and pace; an accepted file as the start and reload records describe it.
TEST(ParsePolicy, HostsAndPace)
{
	struct {
		std::string text;
		std::optional<strings> hosts;
		std::string described_or_error;
	} cases[] = {
		{"hosts = Example.ORG *.Example.org. 192.0.2.1 [::1] [2001:DB8:0:0::1] example.org.\n",
		 strings{"example.org", "*.example.org", "192.0.2.1", "[::1]", "[2001:db8::1]"},
		 "every scheme, 5 hosts"},
		{"hosts = intra_net host-1.corp\n", strings{"intra_net", "host-1.corp"}, "every scheme, 2 hosts"},
		{"hosts =\n", strings{}, "every scheme, 0 hosts"},
		{"schemes = https http mailto\nhosts = a b\npace = 20/10\n", strings{"a", "b"},
		 "3 schemes, 2 hosts, pace 20/10"},
		{"pace=1/1", std::nullopt, "every scheme, pace 1/1"},
		{"pace = 1000/3600\nschemes = https", std::nullopt, "1 schemes, pace 1000/3600"},
		{"", std::nullopt, "every scheme"},
		{"hosts = a\nhosts = b\n", {}, "f:2: key hosts given twice"},
		{"pace = 1/1\npace = 2/2\n", {}, "f:2: key pace given twice"},
		{"hosts = *example.org\n", {}, "f:1: not a host pattern: *example.org"},
		{"hosts = a.*.example.org\n", {}, "f:1: not a host pattern: a.*.example.org"},
		{"hosts = example.org:443\n", {}, "f:1: not a host pattern: example.org:443"},
		{"hosts = https://example.org\n", {}, "f:1: not a host pattern: https://example.org"},
		{"hosts = ::1\n", {}, "f:1: not a host pattern: ::1"},
		{"hosts = [::1\n", {}, "f:1: not a host pattern: [::1"},
		{"hosts = [example.org]\n", {}, "f:1: not a host pattern: [example.org]"},
		{"hosts = a..b\n", {}, "f:1: not a host pattern: a..b"},
		{"hosts = *.\n", {}, "f:1: not a host pattern: *."},
		{"hosts = ex%41mple.org\n", {}, "f:1: not a host pattern: ex%41mple.org"},
		{"hosts = g\xc3\xa9.example\n", {}, "f:1: not a host pattern"},
		// A browser reads a name that ends in a number as an IPv4 address.
		{"hosts = 127.1\n", {}, "f:1: not a host pattern: 127.1"},
		{"hosts = 0x7f.0.0.1\n", {}, "f:1: not a host pattern: 0x7f.0.0.1"},
		{"hosts = 010.0.0.1\n", {}, "f:1: not a host pattern: 010.0.0.1"},
		{"hosts = *.0.0.1\n", {}, "f:1: not a host pattern: *.0.0.1"},
		{"hosts = corp.0x\n", {}, "f:1: not a host pattern: corp.0x"},
		{"pace = 0/10\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
		{"pace = 1001/10\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
		{"pace = 20/3601\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
		{"pace = 20\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
		{"pace = 20/10s\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
		{"pace = 20 / 10\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
		{"pace = +5/10\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
		{"pace = 4294967297/10\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
		{"pace = 20/10/5\n", {}, "f:1: pace is not N/S with N from 1 to 1000 and S from 1 to 3600"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		url_policy policy;
		policy_error error {};
		int r = parse_policy(c.text, "f", &policy, &error);
		if (c.described_or_error.starts_with("f:")) {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(error.text, c.described_or_error);
			continue;
		}
		ASSERT_EQ(r, 0) << error.text;
		EXPECT_EQ(policy.every_host, !c.hosts.has_value());
		EXPECT_EQ(policy.hosts, c.hosts.value_or(strings{}));
		char described[128];
		describe_policy(policy, described, sizeof described);
		EXPECT_EQ(described, c.described_or_error);
	}
}

// What the packages and installs ship: web and mail links only, at a pace.
TEST(ParsePolicy, ShippedFile)
{
	const char *tests = getenv("QUILLMERE_TEST_DIR");
	ASSERT_NE(tests, nullptr);
	std::ifstream file(fs::path(tests) / "../packaging/quillmere.conf", std::ios::binary);
	std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	url_policy policy;
	policy_error error {};
	ASSERT_EQ(parse_policy(text, "shipped", &policy, &error), 0) << error.text;
	for (const std::string url : {"https://example.org/", "http://x/", "mailto:a@b"})
		EXPECT_TRUE(policy_permits(policy, bytes(url), url.size())) << url;
	for (const std::string url : {"smb://host/share", "file:///etc/passwd", "/etc/passwd", "x-app:run"})
		EXPECT_FALSE(policy_permits(policy, bytes(url), url.size())) << url;
	EXPECT_TRUE(policy.every_host);
	EXPECT_EQ(std::make_pair(policy.pace_count, policy.pace_seconds), std::make_pair(20u, 10u));
}

// The reason starts with the file's name; one too long for it leaves a
// reason cut short, never one written past its end.
TEST(ParsePolicy, FileNameLongerThanTheReason)
{
	policy_error error {};
	url_policy policy = allowing({"untouched"});
	const std::string file(sizeof error.text + 10, 'p');
	EXPECT_EQ(parse_policy("[x]\n", file.c_str(), &policy, &error), -1);
	EXPECT_EQ(std::string(error.text), file.substr(0, sizeof error.text - 1));
	EXPECT_EQ(policy.schemes, strings{"untouched"});
}

TEST(UrlScheme, Table)
{
	const std::pair<std::string, std::string> cases[] = {
		{"https://x", "https"},
		{"MAILTO:a@b", "MAILTO"},
		{"web+app-1.x:y", "web+app-1.x"},
		{"a:", "a"},
		{"C:\\dir", "C"},
		{"/etc/passwd", ""},
		{"relative/path:x", ""},
		{":x", ""},
		{"1a:x", ""},
		{"+a:x", ""},
		{"ab cd:x", ""},
		{"https", ""},
		{"", ""},
		// The opener sees only the bytes before the first NUL.
		{"https\0://x"s, ""},
		{"smb\0https://x"s, ""},
		{"https://x\0smb:"s, "https"},
	};
	for (const auto &[url, scheme] : cases) {
		SCOPED_TRACE(url);
		EXPECT_EQ(url_scheme(bytes(url), url.size()), scheme);
	}
}

TEST(PolicyPermits, Table)
{
	const url_policy every;
	const url_policy web_and_mail = allowing({"https", "mailto"});
	const url_policy files = allowing({"file"});
	const url_policy nothing = allowing({});
	struct {
		const url_policy &policy;
		std::string url;
		bool permitted;
	} cases[] = {
		{every, "smb://h/s", true},
		{every, "", true},
		{web_and_mail, "https://x", true},
		{web_and_mail, "HtTpS://x", true},
		{web_and_mail, "MAILTO:a@b", true},
		{web_and_mail, "http://x", false},
		{web_and_mail, "httpsx://x", false},
		{web_and_mail, "file:///etc/passwd", false},
		{web_and_mail, "/etc/passwd", false},
		{web_and_mail, "smb://h/s", false},
		{web_and_mail, "", false},
		{web_and_mail, "https\0://x"s, false},
		{files, "/etc/passwd", true},
		{files, "FILE:///etc/passwd", true},
		{files, "https://x", false},
		{nothing, "https://x", false},
		{nothing, "/etc/passwd", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		EXPECT_EQ(policy_permits(c.policy, bytes(c.url), c.url.size()), c.permitted);
	}
}

// With hosts set, a URL of the five schemes opens only when the browser will
// reach a listed host: whatever it could read otherwise is refused.
TEST(JudgeUrl, HostRule)
{
	url_policy listed;
	listed.every_host = false;
	listed.hosts = {"good.example", "*.corp.example", "192.0.2.1", "[::1]"};
	url_policy none = listed;
	none.hosts.clear();
	url_policy schemes = allowing({"https", "smb"});
	const url_policy every;
	using enum url_verdict;
	struct {
		const url_policy &policy;
		std::string url;
		url_verdict verdict;
		std::string host = "";
	} cases[] = {
		{listed, "https://good.example/", opens},
		{listed, "HTTPS://GOOD.example./", opens},
		{listed, "https://good.example:8443/x?y#z", opens},
		{listed, "https://user:pw@good.example/", opens},
		{listed, "https://good.example#@evil.example/", opens},
		{listed, "https://good.example?@evil.example/", opens},
		{listed, "wss://a.corp.example/", opens},
		{listed, "ftp://b.a.corp.example./", opens},
		{listed, "http://192.0.2.1./", opens},
		{listed, "https://[::1]:8080/", opens},
		{listed, "https://[0:0::1]/", opens},
		{listed, "https://evil.example/", refused_host, "evil.example"},
		{listed, "https://good.example@evil.example/", refused_host, "evil.example"},
		{listed, "https://corp.example/", refused_host, "corp.example"},
		{listed, "https://xcorp.example/", refused_host, "xcorp.example"},
		{listed, "https://good.example.evil.example/", refused_host, "good.example.evil.example"},
		{listed, "https://good.example../", refused_host, "good.example.."},
		{listed, "http://0xc0.0.2.1/", refused_host, "0xc0.0.2.1"},
		{listed, "http://3221225985/", refused_host, "3221225985"},
		{listed, "https://[::2]/", refused_host, "[::2]"},
		{listed, "https://[v1.x]/", refused_host, "[v1.x]"},
		{none, "https://good.example/", refused_host, "good.example"},
		{listed, "https://evil.example\\@good.example/", unreadable},
		{listed, "https://evil.example%2Egood.example/", unreadable},
		{listed, "https:evil.example/", unreadable},
		{listed, "https:/evil.example/", unreadable},
		{listed, "https:///good.example/", unreadable},
		{listed, "https://", unreadable},
		{listed, "https://good.exa\tmple/", unreadable},
		{listed, "https://g\xc3\xa9.example/", unreadable},
		{listed, "https://good.example/a b", unreadable},
		{listed, " https://evil.example/", unreadable},
		{listed, "https://good.example/{", unreadable},
		{listed, "https://good.example@evil.example@good.example/", unreadable},
		{listed, "https://[fe80::1%25eth0]/", unreadable},
		// Other schemes answer to the scheme rule alone.
		{listed, "mailto:a@evil.example", opens},
		{listed, "smb://evil.example/", opens},
		{listed, "/etc/passwd", opens},
		// A control character makes any URL unreadable once schemes or hosts are set.
		{schemes, "smb://x\r", unreadable},
		{schemes, "https://x\0smb:"s, unreadable},
		{schemes, "smb://x\x7f", unreadable},
		{listed, "mailto:a\n", unreadable},
		{every, "https://x/\n", opens},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		std::string_view host;
		EXPECT_EQ(judge_url(c.policy, bytes(c.url), c.url.size(), &host), c.verdict);
		EXPECT_EQ(host, c.host);
	}
}

void collect(int, const char *text, void *data)
{
	static_cast<strings *>(data)->push_back(text);
}

TEST(PolicyAllows, RefusalNamesTheSchemeAndUidOnly)
{
	logger log;
	strings records;
	logger_init(&log);
	ASSERT_EQ(logger_set_format(&log, "%V %F: %m%n"), 0);
	logger_set_level(&log, LEVEL_DUMP);
	logger_set_writer(&log, collect, &records);
	plgr = &log;
	set_policy(allowing({"https"}));

	std::string uid = std::to_string(getuid());
	const std::pair<std::string, std::string> refused[] = {
		{"SMB://secret-host/share", "smb"},
		{"/etc/secret", "file"},
		{std::string(70, 'a') + ":secret", std::string(64, 'a') + "..."},
	};
	url_pace ended {};
	for (const auto &[url, shown] : refused) {
		SCOPED_TRACE(url);
		records.clear();
		EXPECT_FALSE(policy_allows(bytes(url), url.size()));
		EXPECT_EQ(records, strings{"WARNING policy_allows: refused scheme " + shown + " for uid " + uid + "\n"});
		// Each case as the first of a connection of its own.
		policy_finish(&ended);
	}
	// Within a second of the first refusal, the next are counted, and summed
	// up at the end of the connection.
	records.clear();
	for (int i = 0; i < 1000; i++)
		EXPECT_FALSE(policy_allows(bytes("smb:x"s), 5));
	policy_finish(&ended);
	EXPECT_EQ(records, (strings{"WARNING policy_allows: refused scheme smb for uid " + uid + "\n",
				    "WARNING policy_finish: refused 999 more URLs\n"}));
	records.clear();
	EXPECT_TRUE(policy_allows(bytes("https://x"s), 9));
	EXPECT_TRUE(records.empty());

	url_policy hosts = allowing({"https"});
	hosts.every_host = false;
	hosts.hosts = {"x"};
	set_policy(hosts);
	const std::pair<std::string, std::string> refused_hosts[] = {
		{"https://user:secret@EVIL.example/secret", "refused host evil.example"},
		{"https://[::2]:1/secret", "refused host [::2]"},
		{"https://" + std::string(70, 'h') + "/", "refused host " + std::string(64, 'h') + "..."},
		{"https:x/secret", "refused unreadable URL"},
	};
	for (const auto &[url, shown] : refused_hosts) {
		SCOPED_TRACE(url);
		records.clear();
		EXPECT_FALSE(policy_allows(bytes(url), url.size()));
		EXPECT_EQ(records, strings{"WARNING policy_allows: " + shown + " for uid " + uid + "\n"});
		policy_finish(&ended);
	}

	set_policy({});
	plgr = nullptr;
	logger_destroy(&log);
}

// pace = 2/10: a URL opens when the second one opened before it is 10 s old;
// the first skip is recorded, then at most one a second, and the rest counted.
TEST(Pace, TwoInTenSeconds)
{
	logger log;
	strings records;
	logger_init(&log);
	ASSERT_EQ(logger_set_format(&log, "%m%n"), 0);
	logger_set_level(&log, LEVEL_DUMP);
	logger_set_writer(&log, collect, &records);
	plgr = &log;
	url_policy policy;
	policy.pace_count = 2;
	policy.pace_seconds = 10;
	set_policy(policy);

	const std::pair<double, bool> tries[] = {
		{0, true}, {1, true}, {2, false}, {2.5, false}, {3.1, false},
		{10, true}, {10.5, false}, {10.9, false}, {11, true}, {11.5, false},
	};
	static url_pace pace {};
	for (const auto &[second, opens] : tries) {
		SCOPED_TRACE(second);
		auto now = static_cast<int64_t>(second * 1e9);
		ASSERT_EQ(pace_allows(&pace, now), opens);
		if (opens)
			pace_opened(&pace, now);
	}
	policy_finish(&pace);
	const std::string skipped = "URL skipped: more than 2 in 10 s\n";
	EXPECT_EQ(records, (strings{skipped, skipped, skipped, skipped, "skipped 2 more URLs\n"}));

	// Finished, the pace starts afresh and without a count to report.
	records.clear();
	EXPECT_TRUE(pace_allows(&pace, 0));
	policy_finish(&pace);
	EXPECT_TRUE(records.empty());

	set_policy({});
	plgr = nullptr;
	logger_destroy(&log);
}

class PolicyFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "quillmere-policy-XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir = pattern;
		path = (dir / "quillmere.conf").string();
	}
	void TearDown() override { fs::remove_all(dir); }

	void write(const std::string &text, mode_t mode = 0644)
	{
		std::ofstream(path, std::ios::binary) << text;
		ASSERT_EQ(chmod(path.c_str(), mode), 0);
	}

	// 0 or the result, with the reason after the path.
	std::pair<int, std::string> load(url_policy *policy)
	{
		policy_error error {};
		int r = load_policy(path.c_str(), policy, &error);
		std::string text = error.text;
		if (text.starts_with(path))
			text.erase(0, path.size());
		return {r, r == 0 ? "" : text};
	}

	fs::path dir;
	std::string path;
};

TEST_F(PolicyFile, MissingIsNoFileButADanglingLinkIsBad)
{
	url_policy policy;
	EXPECT_EQ(load(&policy), std::make_pair(-ENOENT, ":0: No such file or directory"s));
	ASSERT_EQ(symlink((dir / "gone").c_str(), path.c_str()), 0);
	EXPECT_EQ(load(&policy), std::make_pair(-1, ":0: symbolic link to a missing file"s));
	EXPECT_TRUE(policy.every_scheme);
}

TEST_F(PolicyFile, OnlyARegularFileIsRead)
{
	url_policy policy;
	fs::create_directory(path);
	EXPECT_EQ(load(&policy), std::make_pair(-1, ":0: not a regular file"s));
	fs::remove(path);
	// Opened without blocking: no writer ever comes.
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	EXPECT_EQ(load(&policy), std::make_pair(-1, ":0: not a regular file"s));
}

TEST_F(PolicyFile, OwnerModeAndSize)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to own the file";
	url_policy policy;
	write("schemes = https\n");
	EXPECT_EQ(load(&policy), std::make_pair(0, ""s));
	EXPECT_EQ(policy.schemes, strings{"https"});

	for (mode_t mode : {0664, 0646, 0666}) {
		write("schemes = http\n", mode);
		EXPECT_EQ(load(&policy), std::make_pair(-1, ":0: writable by group or others"s)) << mode;
	}
	write("schemes = http\n");
	ASSERT_EQ(chown(path.c_str(), 65534, 0), 0);
	EXPECT_EQ(load(&policy), std::make_pair(-1, ":0: not owned by root"s));
	ASSERT_EQ(chown(path.c_str(), 0, 0), 0);

	std::string largest = "schemes = http\n" + std::string(POLICY_MAX_SIZE - 15, '#');
	write(largest);
	EXPECT_EQ(load(&policy), std::make_pair(0, ""s));
	write(largest + "#");
	EXPECT_EQ(load(&policy), std::make_pair(-1, ":0: larger than 65536 bytes"s));
	EXPECT_EQ(policy.schemes, strings{"http"});

	write("# ok\nschemes = http\n[x]\n");
	EXPECT_EQ(load(&policy), std::make_pair(-1, ":3: section headers are not allowed"s));

	// A link is followed; what it leads to is what is judged.
	fs::path target = dir / "real.conf";
	fs::rename(path, target);
	ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
	std::ofstream(target) << "schemes = mailto\n";
	EXPECT_EQ(load(&policy), std::make_pair(0, ""s));
	EXPECT_EQ(policy.schemes, strings{"mailto"});
}

} // namespace
