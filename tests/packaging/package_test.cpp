// The Debian package built by CPack (the package_build test makes it first): its files,
// control fields, conffiles and maintainer scripts, and an installation with dpkg on this
// machine, when the tests run as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "packaging/tools.h"
#include "support/process.h"
#include "vek/build_settings.h"

namespace vek::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kPackageDir = VEK_PACKAGE_DIR;
const std::string kUnitDir = VEK_SYSTEMD_UNIT_DIR;
// The package's version: the program's and the Debian revision.
const std::string kPackageVersion = std::string(build::kVersion) + "-" + VEK_PACKAGE_RELEASE;

fs::path package() {
  std::vector<fs::path> found;
  if (fs::is_directory(kPackageDir)) {
    for (const auto& e : fs::directory_iterator(kPackageDir)) {
      if (e.path().extension() == ".deb") found.push_back(e.path());
    }
  }
  EXPECT_EQ(found.size(), 1u) << "expected one package in " << kPackageDir;
  return found.empty() ? fs::path() : found.front();
}

RunResult dpkgDeb(const std::vector<std::string>& args) {
  RunResult r = RunProgram(Tool("dpkg-deb"), args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

std::string field(const std::string& name) { return dpkgDeb({"-f", package().string(), name}).out; }

TEST(Package, IsNamedAfterTheVersionAndArchitecture) {
  std::string arch = RunProgram(Tool("dpkg"), {"--print-architecture"}).out;
  arch.erase(arch.find_last_not_of('\n') + 1);
  EXPECT_EQ(package().filename().string(), "vek_" + kPackageVersion + "_" + arch + ".deb");
  EXPECT_EQ(field("Package"), "vek\n");
  EXPECT_EQ(field("Version"), kPackageVersion + "\n");
  EXPECT_EQ(field("Architecture"), arch + "\n");
}

// Exactly these files, with their owners and modes; directories aside.
TEST(Package, HoldsTheProgramsUnitConfigurationCompletionsAndManualPage) {
  std::map<std::string, std::string> files;  // path -> "mode owner"
  static const std::regex entry(R"(^([-dlrwxs]{10}) (\S+) +\d+ \S+ \S+ \.(/\S*)$)");
  for (const std::string& line : Lines(dpkgDeb({"-c", package().string()}).out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    if (m[1].str().front() != 'd') files[m[3]] = m[1].str() + " " + m[2].str();
  }
  std::map<std::string, std::string> expected = {
      {"/usr/bin/vek", "-rwxr-xr-x root/root"},
      {"/usr/bin/bxsim", "-rwxr-xr-x root/root"},
      {kUnitDir + "/vek.service", "-rw-r--r-- root/root"},
      {"/etc/brontavix/bxtools.conf", "-rw-r--r-- root/root"},
      {"/etc/default/vek", "-rw-r--r-- root/root"},
      {"/usr/share/bash-completion/completions/vek", "-rw-r--r-- root/root"},
      {"/usr/share/zsh/vendor-completions/_vek", "-rw-r--r-- root/root"},
      {"/usr/share/man/man1/vek.1.gz", "-rw-r--r-- root/root"},
      {"/usr/share/vek/demo-cluster.toml", "-rw-r--r-- root/root"},
      {"/usr/share/vek/vek-alerts.rules.yml", "-rw-r--r-- root/root"},
      {"/usr/share/man/man1/bxsim.1.gz", "-rw-r--r-- root/root"},
      {"/usr/share/doc/vek/copyright", "-rw-r--r-- root/root"},
      {"/usr/share/doc/vek/changelog.Debian.gz", "-rw-r--r-- root/root"},
      {"/usr/share/doc/vek/README.md", "-rw-r--r-- root/root"},
  };
  EXPECT_EQ(files, expected);
}

// The changelog's latest entry is this package's version, by its maintainer; the copyright
// file is in the machine-readable format and covers what the programs embed.
TEST(Package, DocumentsItsChangesAndCopyright) {
  ScratchDir dir;
  dpkgDeb({"-x", package().string(), dir.Path().string()});
  const fs::path doc = dir.Path() / "usr/share/doc/vek";
  RunResult changelog = RunProgram(Tool("gzip"), {"-dc", (doc / "changelog.Debian.gz").string()});
  ASSERT_EQ(changelog.status, 0) << changelog.err;
  EXPECT_TRUE(changelog.out.starts_with("vek (" + kPackageVersion + ") ")) << changelog.out;
  std::string maintainer = field("Maintainer");
  maintainer.pop_back();  // the line feed
  EXPECT_NE(changelog.out.find("\n -- " + maintainer + "  "), std::string::npos) << changelog.out;
  const std::string copyright = ReadFile(doc / "copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  for (const char* embedded : {"Files: swagger-ui/*", "Files: uplot/*", "Files: CLI11/*"}) {
    EXPECT_NE(copyright.find(embedded), std::string::npos) << embedded;
  }
  // vek's own licence, and the text of it at the root of the sources.
  EXPECT_NE(
      copyright.find("\nFiles: *\nCopyright: 2021-2026 vek developers\nLicense: Apache-2.0\n"),
      std::string::npos)
      << copyright;
  EXPECT_EQ(copyright.find("proprietary"), std::string::npos);
  EXPECT_EQ(ReadFile(kSourceDir / "LICENSE"), ReadFile("/usr/share/common-licenses/Apache-2.0"));
  // Every release of CHANGELOG.md is an entry, newest first, the latest being this package.
  std::vector<std::string> releases;
  static const std::regex release(R"(^## \[([0-9.]+)\] - \d{4}-\d{2}-\d{2}$)");
  for (const std::string& line : Lines(ReadFile(kSourceDir / "CHANGELOG.md"))) {
    std::smatch m;
    if (std::regex_match(line, m, release)) releases.push_back(m[1]);
  }
  ASSERT_FALSE(releases.empty());
  EXPECT_EQ(releases.front(), build::kVersion);
  std::vector<std::string> entries;
  static const std::regex entry(R"(^vek \(([0-9.]+)-\d+\) unstable; urgency=medium$)");
  for (const std::string& line : Lines(changelog.out)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) entries.push_back(m[1]);
  }
  EXPECT_EQ(entries, releases);
  WriteFile(dir.Path() / "changelog", changelog.out);
  RunResult parsed = RunProgram(Tool("dpkg-parsechangelog"),
                                {"-l", (dir.Path() / "changelog").string(), "-S", "Version"});
  EXPECT_EQ(parsed.out, kPackageVersion + "\n") << parsed.err;
  EXPECT_EQ(ReadFile(doc / "README.md"), ReadFile(kSourceDir / "README.md"));
}

TEST(Package, DeclaresTheConffilesAndTheMaintainerScripts) {
  EXPECT_EQ(dpkgDeb({"-I", package().string(), "conffiles"}).out,
            "/etc/brontavix/bxtools.conf\n/etc/default/vek\n");
  std::string info = dpkgDeb({"-I", package().string()}).out;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    // " 1487 bytes,    42 lines   *  postinst             #!/bin/sh": the star marks a script.
    std::regex line(std::string(R"(\n +\d+ bytes, +\d+ lines +\* +)") + script +
                    R"( +#!/bin/sh\n)");
    EXPECT_TRUE(std::regex_search(info, line)) << script << " in\n" << info;
    RunResult syntax =
        RunProgram(Tool("sh"), {"-n", (kSourceDir / "packaging/deb" / script).string()});
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.err;
  }
}

// Both programs as shipped pass Debian's hardening check (PIE, stack protector, fortified
// functions, relro, bind-now) and carry no .comment. Its control-flow line looks for the CET
// marking, which no program linked on Debian 12 can carry (the C library's start files lack it),
// so it is left out.
TEST(Package, ProgramsAreHardenedAndStripped) {
  ASSERT_FALSE(Tool("hardening-check").empty()) << "run scripts/install-deps.sh (devscripts)";
  ScratchDir dir;
  dpkgDeb({"-x", package().string(), dir.Path().string()});
  for (const char* program : {"usr/bin/vek", "usr/bin/bxsim"}) {
    const std::string path = (dir.Path() / program).string();
    RunResult check = RunProgram(Tool("hardening-check"), {"--nocfprotection", path});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    RunResult sections = RunProgram(Tool("readelf"), {"-W", "-S", path});
    ASSERT_EQ(sections.status, 0) << sections.err;
    EXPECT_EQ(sections.out.find(" .comment "), std::string::npos) << program;
    EXPECT_EQ(sections.out.find(" .debug_info "), std::string::npos) << program;
  }
}

// Library dependencies come from dpkg-shlibdeps, with versions; adduser is the postinst's.
TEST(Package, DependsOnTheLibrariesTheProgramsLink) {
  std::string depends = field("Depends");
  for (const char* library : {"libc6 (>= ", "libssl3 (>= ", "libstdc++6 (>= ", "libcrypt1 (>= "}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }
  EXPECT_NE(depends.find("adduser"), std::string::npos) << depends;
}

bool installed(const std::string& name) {
  RunResult r = RunProgram(Tool("dpkg-query"), {"-W", "-f", "${Status}", name});
  return r.status == 0 && r.out.find("install ok installed") != std::string::npos;
}

struct Owner {
  std::string user, group;
  unsigned mode = 0;
};

Owner ownerOf(const std::string& path) {
  RunResult r = RunProgram(Tool("stat"), {"-c", "%U %G %a", path});
  std::istringstream in(r.out);
  Owner o;
  std::string mode;
  in >> o.user >> o.group >> mode;
  o.mode = mode.empty() ? 0 : std::stoul(mode, nullptr, 8);
  return o;
}

// Installs the package with dpkg as an operator would, checks what the maintainer scripts did
// and what was installed, and purges it again. The user vek and the store directory stay, by
// design. Needs root; leaves a machine alone that already has a vek package installed.
TEST(PackageInstall, InstallsRunsAndPurges) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (installed("vek")) GTEST_SKIP() << "a vek package is already installed here; not replacing it";
  // Files of a vek installed by other means would be taken over by the package and purged.
  for (const char* path : {"/usr/bin/vek", "/etc/brontavix/bxtools.conf"}) {
    if (fs::exists(path)) GTEST_SKIP() << path << " exists already; not replacing it";
  }
  RunOptions quiet{.env = {{"DEBIAN_FRONTEND", "noninteractive"}},
                   .timeout = std::chrono::minutes(3)};
  RunResult install = RunProgram(
      Tool("dpkg"), {"--force-confdef", "--force-confold", "-i", package().string()}, quiet);
  struct Purge {
    RunOptions options;
    ~Purge() { RunProgram(Tool("dpkg"), {"--purge", "vek"}, options); }
  } purgeAtEnd{quiet};
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  RunResult version = RunProgram("/usr/bin/vek", {"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Brontavix Vek\nVersion " + std::string(build::kVersion) + "\n");
  RunResult bxsim = RunProgram("/usr/bin/bxsim", {"--help"});
  EXPECT_EQ(bxsim.status, 0);
  EXPECT_NE(bxsim.err.find("usage: bxsim"), std::string::npos) << bxsim.err;

  RunResult user = RunProgram(Tool("getent"), {"passwd", "vek"});
  ASSERT_EQ(user.status, 0) << "no user vek";
  EXPECT_NE(user.out.find(":/nonexistent:/usr/sbin/nologin\n"), std::string::npos) << user.out;
  Owner store = ownerOf("/var/log/brontavix");
  EXPECT_EQ(store.user, "vek");
  EXPECT_EQ(store.group, "vek");
  EXPECT_EQ(store.mode, 0750u);
  Owner conf = ownerOf("/etc/brontavix/bxtools.conf");
  EXPECT_EQ(conf.user, "root");
  EXPECT_EQ(conf.group, "vek");
  EXPECT_EQ(conf.mode, 0640u);

  // The installed unit, with its program and manual page in place.
  RunResult verify = RunProgram(Tool("systemd-analyze"), {"verify", kUnitDir + "/vek.service"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.err, "");
  RunResult where = RunProgram(Tool("man"), {"-w", "vek"});
  EXPECT_EQ(where.out, "/usr/share/man/man1/vek.1.gz\n") << where.err;
  RunResult page =
      RunProgram(Tool("man"), {"--warnings=w", "-P", "cat", "vek"}, {.env = {{"MANWIDTH", "80"}}});
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.err, "");
  EXPECT_NE(page.out.find("HTTP API"), std::string::npos);

  // The configuration as installed is valid, and bash-completion finds the completion.
  RunResult valid =
      RunProgram("/usr/bin/vek", {"--config-file", "/etc/brontavix/bxtools.conf", "help"});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.err, "");
  RunResult complete = RunProgram(
      Tool("bash"), {"--norc", "--noprofile", "-c",
                     "source /usr/share/bash-completion/bash_completion && _completion_loader vek;"
                     " COMP_WORDS=(vek st); COMP_CWORD=1; _vek vek st vek;"
                     " printf '%s\\n' \"${COMPREPLY[@]}\""});
  EXPECT_EQ(complete.out, "start\n") << complete.err;

  RunResult purge = RunProgram(Tool("dpkg"), {"--purge", "vek"}, quiet);
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_FALSE(fs::exists("/usr/bin/vek"));
  EXPECT_FALSE(fs::exists("/etc/brontavix/bxtools.conf"));
  EXPECT_EQ(RunProgram(Tool("getent"), {"passwd", "vek"}).status, 0) << "the user is kept";
  EXPECT_TRUE(fs::is_directory("/var/log/brontavix")) << "the store directory is kept";
}

}  // namespace
}  // namespace vek::testing
