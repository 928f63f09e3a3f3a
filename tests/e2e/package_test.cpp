// The .deb built by CPack, taken through a package's whole life with dpkg: installed into
// a private root (its own dpkg database, seeded with the host's entries for the packages
// it depends on, so dpkg checks the computed Depends against what this machine really has),
// its unit accepted by systemd-analyze, the installed binary serving against a test
// database, and purged again without a trace. lintian accepts it and its debug-symbol
// package. The host's own dpkg database is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/child_process.h"
#include "support/files.h"
#include "support/postgres_server.h"
#include "support/raw_client.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readWholeFile;
using testing_support::runShell;
using testing_support::shellQuote;
using testing_support::ShellResult;

// Package names in a Depends field, without versions or alternatives.
std::vector<std::string> dependencyNames(const std::string& depends) {
  std::vector<std::string> names;
  std::stringstream in(depends);
  std::string item;
  while (std::getline(in, item, ',')) {
    std::smatch m;
    if (std::regex_search(item, m, std::regex(R"([a-z0-9][a-z0-9+.-]+)"))) names.push_back(m.str());
  }
  return names;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"dpkg", "dpkg-deb", "dpkg-shlibdeps", "systemd-analyze", "cpack", "lintian"}) {
      if (!testing_support::haveProgram(program)) {
        GTEST_SKIP() << "skipped: " << program
                     << " is missing (Debian packages dpkg, dpkg-dev, systemd, cmake, lintian)";
      }
    }
    if (geteuid() != 0) GTEST_SKIP() << "skipped: installing into a private root with dpkg needs root";
    char pattern[] = "/tmp/ansp-package-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    root_ = work_ / "root";
    admin_ = work_ / "dpkg";
    fs::create_directories(root_);
    for (const char* sub : {"info", "updates", "triggers"}) fs::create_directories(admin_ / sub);
    std::ofstream(admin_ / "available").flush();
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  ShellResult dpkg(const std::string& arguments) const {
    // No chroot for the maintainer scripts: the private root has no shell; they see DPKG_ROOT.
    return runShell("dpkg --root=" + shellQuote(root_) + " --admindir=" + shellQuote(admin_) +
                    " --force-script-chrootless " + arguments);
  }

  // The package and its debug-symbol package (.ddeb).
  std::pair<fs::path, fs::path> buildPackages() {
    fs::path build = fs::path(ANSP_BINARY).parent_path();
    ShellResult r = runShell("cpack -G DEB --config " + shellQuote(build / "CPackConfig.cmake") +
                             " -B " + shellQuote(work_ / "deb"));
    EXPECT_EQ(r.status, 0) << r.output;
    std::pair<fs::path, fs::path> built;
    for (const auto& entry : fs::directory_iterator(work_ / "deb")) {
      if (entry.path().extension() == ".deb") built.first = entry.path();
      if (entry.path().extension() == ".ddeb") built.second = entry.path();
    }
    EXPECT_FALSE(built.first.empty() || built.second.empty()) << "not both packages built: " << r.output;
    return built;
  }

  // The private database knows the host's installed dependencies, with empty file lists.
  void seedDependencies(const std::vector<std::string>& names) {
    std::ofstream status(admin_ / "status");
    for (const std::string& name : names) {
      ShellResult stanza = runShell("dpkg-query -s " + shellQuote(name));
      ASSERT_EQ(stanza.status, 0) << name << " is a dependency but not installed here: " << stanza.output;
      status << stanza.output << "\n";
      ShellResult full = runShell("dpkg-query -W -f='${binary:Package}' " + shellQuote(name));
      std::ofstream(admin_ / "info" / (full.output + ".list")).flush();
    }
  }

  // systemd-analyze resolves ExecStart= and the manual page on the real paths: a private mount
  // namespace lays the installed files over /usr/bin and the man8 directory, read-only.
  ShellResult verifyUnit(const fs::path& unit) const {
    std::string mounts = "mount -t overlay overlay -o lowerdir=" + (root_ / "usr/bin").string() +
                         ":/usr/bin /usr/bin";
    std::string manOption = " --man=no";
    if (fs::is_directory("/usr/share/man/man8")) {
      mounts += " && mount -t overlay overlay -o lowerdir=" + (root_ / "usr/share/man/man8").string() +
                ":/usr/share/man/man8 /usr/share/man/man8";
      manOption = "";
    }
    return runShell("unshare --mount --propagation private sh -c " +
                    shellQuote(mounts + " && systemd-analyze verify" + manOption + " " + unit.string()));
  }

  fs::path work_;
  fs::path root_;
  fs::path admin_;
};

TEST_F(Package, InstallsVerifiesServesAndPurgesWithoutATrace) {
  auto [deb, dbgsym] = buildPackages();
  ASSERT_FALSE(deb.empty() || dbgsym.empty());

  // lintian exits non-zero on any error; its errors are listed as "E: " lines.
  ShellResult lint = runShell("lintian " + shellQuote(deb) + " " + shellQuote(dbgsym));
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output.find("E: "), std::string::npos) << lint.output;

  // Depends as dpkg-shlibdeps computed it from the libraries of the binary and of the module it carries.
  std::string depends = runShell("dpkg-deb -f " + shellQuote(deb) + " Depends").output;
  for (const char* library : {"libc6", "libpq5", "libstdc++6", "zlib1g", "libbrotli1"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  }
  std::vector<std::string> names = dependencyNames(depends);
  ASSERT_FALSE(names.empty());
  // Without the dependencies known, dpkg refuses to configure it.
  ShellResult refused = dpkg("-i " + shellQuote(deb));
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("dependency problems"), std::string::npos) << refused.output;
  ASSERT_EQ(dpkg("--purge ansprechpartner").status, 0);

  seedDependencies(names);
  ShellResult installed = dpkg("-i " + shellQuote(deb) + " " + shellQuote(dbgsym));
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(installed.output.find("warning"), std::string::npos) << installed.output;
  ShellResult verifiedFiles = dpkg("--verify ansprechpartner ansprechpartner-dbgsym");
  EXPECT_EQ(verifiedFiles.status, 0) << verifiedFiles.output;
  EXPECT_EQ(verifiedFiles.output, "") << "installed files differ from the packages' md5sums";

  fs::path binary = root_ / "usr/bin/ansprechpartner";
  fs::path unit = root_ / "usr/lib/systemd/system/ansprechpartner.service";
  fs::path settings = root_ / "etc/ansprechpartner/ansprechpartner.env";
  fs::path doc = root_ / "usr/share/doc/ansprechpartner";
  EXPECT_TRUE(fs::exists(root_ / "usr/share/man/man8/ansprechpartner.8.gz"));
  for (const char* file : {"copyright", "changelog.gz"}) EXPECT_TRUE(fs::exists(doc / file)) << file;
  EXPECT_EQ(readWholeFile(doc / "openapi.yaml"), readWholeFile(fs::path(ANSP_SOURCE_DIR) / "docs/openapi.yaml"));
  ASSERT_TRUE(fs::exists(binary));
  // The binary is the one ELF file: it carries start-up's database module inside.
  EXPECT_EQ(runShell("find " + shellQuote(root_) + " -type f -exec sh -c 'head -c4 \"$1\" | grep -q ELF' sh {} \\; "
                     "-not -path '*/usr/lib/debug/*' -print").output,
            binary.string() + "\n");
  // It ships stripped; the debug package holds its symbols under its build id.
  {
    const fs::path& elf = binary;
    ShellResult sections = runShell("readelf -S " + shellQuote(elf));
    EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos) << elf;
    EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << elf;
    std::smatch id;
    std::string notes = runShell("readelf -n " + shellQuote(elf)).output;
    ASSERT_TRUE(std::regex_search(notes, id, std::regex(R"(Build ID: ([0-9a-f]{2})([0-9a-f]+))"))) << notes;
    fs::path symbols = root_ / "usr/lib/debug/.build-id" / id[1].str() / (id[2].str() + ".debug");
    EXPECT_NE(runShell("readelf -S " + shellQuote(symbols)).output.find(".debug_info"), std::string::npos)
        << symbols;
  }
  ASSERT_TRUE(fs::exists(unit));
  ASSERT_TRUE(fs::exists(settings));
  EXPECT_NE(readWholeFile(admin_ / "info/ansprechpartner.conffiles").find("/etc/ansprechpartner/ansprechpartner.env"),
            std::string::npos);

  ShellResult verified = verifyUnit(unit);
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "") << "systemd-analyze verify has remarks";
  ShellResult security =
      runShell("systemd-analyze security --offline=yes " + shellQuote(unit));
  EXPECT_EQ(security.status, 0) << security.output;
  std::smatch exposure;
  ASSERT_TRUE(std::regex_search(security.output, exposure,
                                std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
      << security.output;
  EXPECT_LE(std::stod(exposure[1]), 2.0) << security.output;

  // Every line of the sample settings is a comment, empty, or NAME=value.
  std::stringstream lines(readWholeFile(settings));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.empty() || line[0] == '#' || std::regex_match(line, std::regex(R"([A-Z_]+=\S*)")))
        << line;
  }

  // The installed binary, given the password as a file the way the unit hands it over.
  testing_support::PostgresServer& pg = testing_support::sharedPostgres();
  pg.createDatabase("package_installed");
  fs::path credential = work_ / "credentials" / "db_password";
  fs::create_directories(credential.parent_path());
  std::ofstream(credential) << pg.password();
  chmod(credential.c_str(), 0600);
  std::vector<std::string> env = testing_support::serviceEnvironment(pg.port(), pg.password(), "package_installed");
  env.push_back("DB_PASSWORD=");
  env.push_back("DB_PASSWORD_FILE=" + credential.string());
  {
    testing_support::ChildProcess service(binary.string(), env);
    ASSERT_TRUE(service.waitForStdout("└")) << service.stdoutText() << service.stderrText();
    testing_support::RawClient client(3000);
    testing_support::RawResponse r =
        client.roundTrip("GET /v1/ansprechpartner/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"id":1,"firstname":"Ilvana","lastname":"Drosch"})");
    service.signal(SIGTERM);
    EXPECT_NE(service.wait(), -1);
  }

  ShellResult purged = dpkg("--purge ansprechpartner-dbgsym ansprechpartner");
  ASSERT_EQ(purged.status, 0) << purged.output;
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
  for (const auto& entry : fs::directory_iterator(admin_ / "info")) {
    EXPECT_EQ(entry.path().filename().string().rfind("ansprechpartner.", 0), std::string::npos)
        << entry.path();
  }
  ShellResult known = runShell("dpkg-query --admindir=" + shellQuote(admin_) +
                               " -W -f='${db:Status-Abbrev}' ansprechpartner");
  EXPECT_TRUE(known.status != 0 || known.output.rfind("un", 0) == 0) << known.output;
}

}  // namespace
