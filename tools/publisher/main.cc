// ornapublish: builds and checks patch server trees for the launcher.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/signed_file.h"
#include "tools/publisher/publisher.h"

namespace {

// The usage text goes to stderr with exit code 2 when no command is given, to stdout with exit
// code 0 when help is asked for, and after the message for an unknown command.
const char kUsage[] =
    "usage: ornapublish COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  publish  --tree DIR --key PRIVATE.der [options] VERSION_DIR...\n"
    "           Builds or extends a patch tree from one folder per game version, oldest first\n"
    "           (folders published before must be given again, unchanged, in the same order).\n"
    "           --protect PATH      protect a file's content in the signed list (repeatable)\n"
    "           --forbid PATH       a file that must not exist on players' machines (repeatable)\n"
    "           --rules FILE        lines 'PATTERN PROPERTY' (glob, number): content group in\n"
    "                               the top byte, 1 in the low byte for never-delta files\n"
    "           --all-deltas        also deltas from every older version to the newest\n"
    "           --retry N --wait MS download retries for the descriptor (default 3, 1000)\n"
    "           --level N           LZMA level 0-9 (default 5)\n"
    "           --workers N         threads that hash, compress and encode deltas (default:\n"
    "                               one per processor core; the tree is the same for any N)\n"
    "           SOURCE_DATE_EPOCH   (environment) the publishing time recorded in the\n"
    "                               catalogue, for trees that are the same byte for byte\n"
    "  announce --tree DIR --key PRIVATE.der --release DIR [--release-version N]\n"
    "           [--release-id N] [--protect PATH] [--forbid PATH] [--rules FILE] [--level N]\n"
    "           [--workers N]\n"
    "           Announces a coming release for the background download.\n"
    "  keygen   --private FILE --public FILE [--bits N]   RSA key pair (default 3072 bits)\n"
    "           with --ed25519: the key pair that signs helper modules and installers\n"
    "  sign-file --key PRIVATE.der --version A.B.C.D [--out FILE] FILE\n"
    "           appends the Ed25519 signature and the version (in place without --out)\n"
    "  verify-file [--public-key FILE] FILE   checks a signed file, prints its version\n"
    "  module   NAME --version A.B.C.D --key PRIVATE.der --tree DIR --url URL_OF_TREE\n"
    "           --doc DOCUMENT FILE\n"
    "           signs and packs a helper module into DIR/modules and writes its section\n"
    "  launcher-info --doc DOCUMENT --version A.B.C.D --installer-url URL [--module-info-url URL]\n"
    "           [--update-width N] [--update-height N] [--update-font-size N]\n"
    "           [--update-font-name NAME] [--update-back-color 0xRRGGBB]\n"
    "           [--update-border-color 0xRRGGBB] [--update-text-color 0xRRGGBB]\n"
    "           writes the \"Launcher\" section of a launcher information document\n"
    "  sign     --descriptor FILE --key PRIVATE.der         re-signs a descriptor's list\n"
    "  verify   --tree DIR [--public-key FILE]              checks every package of a tree\n";

// Options are kept in command-line order, duplicates included. Get returns the first match, and
// All returns every match in order, which is what the repeatable --protect and --forbid need.
struct Args {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;

  // An option given with an empty value returns that empty value, not the fallback. Require then
  // treats it as missing.
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    for (const auto& [key, value] : options) {
      if (key == name) return value;
    }
    return fallback;
  }
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : options) {
      if (key == name) out.push_back(value);
    }
    return out;
  }
  // Only the words listed in Parse's kFlags are ever stored here. Asking for an option name that
  // takes a value always gives false.
  bool Has(const std::string& flag) const {
    for (const auto& f : flags) {
      if (f == flag) return true;
    }
    return false;
  }
};

// Scanning starts at argv[2] because argv[1] is the command. Every word starting with "--" that is
// not one of the three flags takes the next word as its value, even when that word starts with
// "--" too. For example, "--tree --key k" sets --tree to "--key" and leaves "k" as a positional.
// Option names are not checked here; the commands ignore names they do not read.
bool Parse(int argc, char** argv, Args* args, std::string* error) {
  static const char* kFlags[] = {"--all-deltas", "--help", "--ed25519"};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      args->positional.push_back(a);
      continue;
    }
    bool is_flag = false;
    for (const char* f : kFlags) is_flag |= a == f;
    if (is_flag) {
      args->flags.push_back(a);
    } else if (i + 1 < argc) {
      args->options.emplace_back(a, argv[++i]);
    } else {
      *error = a + " needs a value";
      return false;
    }
  }
  return true;
}

// Progress: one line rewritten in place on a terminal, only the final lines otherwise.
publish::Progress MakeProgress() {
  // The terminal test runs once, when the callback is built. The lambda captures the result by
  // value.
  bool terminal = isatty(STDOUT_FILENO) != 0;
  return [terminal](const std::string& line, bool final_line) {
    if (terminal) {
      // "\r" returns to the start of the line and "\033[K" clears it, so a shorter line leaves no
      // tail of the previous one. Only a final line ends with a newline, so it stays on screen.
      std::printf("\r\033[K%s%s", line.c_str(), final_line ? "\n" : "");
      std::fflush(stdout);
    } else if (final_line) {
      std::printf("%s\n", line.c_str());
    }
  };
}

// Returns 2 for a missing or empty option and 0 otherwise. This lets callers chain calls as "(rc =
// Require(...)) || ...": the first missing option stops the chain, and its code is returned.
int Require(const Args& args, const char* name, std::string* value) {
  *value = args.Get(name);
  if (value->empty()) {
    std::fprintf(stderr, "ornapublish: %s is required\n", name);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only a bare "--help" or "help" in the command position is handled here. A "--help" placed
  // after a command is handled after parsing.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string command = argv[1];
  Args args;
  std::string error;
  if (!Parse(argc, argv, &args, &error)) {
    std::fprintf(stderr, "ornapublish: %s\n", error.c_str());
    return 2;
  }
  // This runs before the command is looked up, so "anything --help" prints the usage and exits
  // with 0, even for an unknown command.
  if (args.Has("--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  int rc = 0;
  std::vector<std::string> problems;
  if (command == "publish") {
    publish::PublishOptions o;
    if ((rc = Require(args, "--tree", &o.tree)) || (rc = Require(args, "--key", &o.private_key))) return rc;
    o.versions = args.positional;
    o.protected_files = args.All("--protect");
    o.forbidden_files = args.All("--forbid");
    o.rules_file = args.Get("--rules");
    o.deltas_from_all = args.Has("--all-deltas");
    // atoi turns non-numeric text into 0 without an error. A workers value of 0, or any value
    // below 1, makes PackingPool use its default worker count.
    o.retry = std::atoi(args.Get("--retry", "3").c_str());
    o.wait_ms = std::atoi(args.Get("--wait", "1000").c_str());
    o.level = std::atoi(args.Get("--level", "5").c_str());
    o.workers = std::atoi(args.Get("--workers", "0").c_str());
    // An unset or empty variable leaves registered_at empty, and Publish then skips the reg_date
    // update. Text that strtoll cannot read gives 0, which is 1970-01-01 00:00:00. As a worked
    // case, 86400 gives "1970-01-02 00:00:00" in UTC.
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
      time_t seconds = static_cast<time_t>(std::strtoll(epoch, nullptr, 10));
      tm utc{};
      char text[32];
      // gmtime_r fails for seconds it cannot represent, and strftime returns 0 if the text does
      // not fit the buffer. Both cases exit with usage code 2.
      if (gmtime_r(&seconds, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0) {
        std::fprintf(stderr, "ornapublish: SOURCE_DATE_EPOCH is not a time\n");
        return 2;
      }
      o.registered_at = text;
    }
    o.progress = MakeProgress();
    rc = publish::Publish(o, &error);
  } else if (command == "announce") {
    publish::AnnounceOptions o;
    if ((rc = Require(args, "--tree", &o.tree)) || (rc = Require(args, "--key", &o.private_key)) ||
        (rc = Require(args, "--release", &o.release))) {
      return rc;
    }
    o.protected_files = args.All("--protect");
    o.forbidden_files = args.All("--forbid");
    o.rules_file = args.Get("--rules");
    // A release version of 0 makes Announce use the newest published version plus one.
    o.release_version = std::atoi(args.Get("--release-version", "0").c_str());
    o.release_id = std::atoi(args.Get("--release-id", "0").c_str());
    o.level = std::atoi(args.Get("--level", "5").c_str());
    o.workers = std::atoi(args.Get("--workers", "0").c_str());
    o.progress = MakeProgress();
    rc = publish::Announce(o, &error);
  } else if (command == "keygen") {
    std::string private_path, public_path;
    if ((rc = Require(args, "--private", &private_path)) || (rc = Require(args, "--public", &public_path))) {
      return rc;
    }
    // --bits is read only for RSA keys; with --ed25519 it is ignored.
    rc = args.Has("--ed25519")
             ? publish::GenerateCodeKeys(private_path, public_path, &error)
             : publish::GenerateKeys(private_path, public_path,
                                     std::atoi(args.Get("--bits", "3072").c_str()), &error);
  } else if (command == "sign-file") {
    std::string key, version;
    if ((rc = Require(args, "--key", &key)) || (rc = Require(args, "--version", &version))) return rc;
    // Leftover positionals beyond the one file are an error here; the other commands that take no
    // file simply ignore them.
    if (args.positional.size() != 1) {
      std::fprintf(stderr, "ornapublish: sign-file takes one FILE\n");
      return 2;
    }
    // When --out is absent, an empty string is passed.
    rc = publish::SignFile(args.positional[0], version, key, args.Get("--out"), &error);
  } else if (command == "verify-file") {
    if (args.positional.size() != 1) {
      std::fprintf(stderr, "ornapublish: verify-file takes one FILE\n");
      return 2;
    }
    uint64_t version = 0;
    rc = publish::VerifyFile(args.positional[0], args.Get("--public-key"), &version, &error);
    // The version is printed only when verification succeeds. A failure falls through to the
    // shared error line at the end.
    if (rc == 0) std::printf("signature valid, version %s\n", platform::FormatVersion(version).c_str());
  } else if (command == "module") {
    publish::ModuleOptions o;
    if ((rc = Require(args, "--version", &o.version)) || (rc = Require(args, "--key", &o.private_key)) ||
        (rc = Require(args, "--tree", &o.tree)) || (rc = Require(args, "--url", &o.url_base)) ||
        (rc = Require(args, "--doc", &o.document))) {
      return rc;
    }
    // The first positional is the module NAME and the second is the FILE, in that order.
    if (args.positional.size() != 2) {
      std::fprintf(stderr, "ornapublish: module takes NAME and FILE\n");
      return 2;
    }
    o.name = args.positional[0];
    o.file = args.positional[1];
    while (!o.url_base.empty() && o.url_base.back() == '/') o.url_base.pop_back();
    // The LZMA level is read here even though the usage line for module does not list it. It
    // defaults to 5, as for publish.
    o.level = std::atoi(args.Get("--level", "5").c_str());
    rc = publish::PublishModule(o, &error);
  } else if (command == "launcher-info") {
    publish::LauncherInfoOptions o;
    if ((rc = Require(args, "--doc", &o.document)) || (rc = Require(args, "--version", &o.version)) ||
        (rc = Require(args, "--installer-url", &o.installer_url))) {
      return rc;
    }
    o.module_info_url = args.Get("--module-info-url");
    // Each key becomes its option name: "update_back_color" is looked up as "--update-back-color".
    // Absent options still add an entry with an empty value, so the dialog list always holds these
    // seven keys in this order.
    for (const char* key : {"update_width", "update_height", "update_font_size", "update_font_name",
                            "update_back_color", "update_border_color", "update_text_color"}) {
      std::string option = "--" + std::string(key);
      for (char& c : option) c = c == '_' ? '-' : c;
      o.dialog.emplace_back(key, args.Get(option));
    }
    rc = publish::WriteLauncherInfo(o, &error);
  } else if (command == "sign") {
    std::string descriptor, key;
    if ((rc = Require(args, "--descriptor", &descriptor)) || (rc = Require(args, "--key", &key))) return rc;
    rc = publish::SignDescriptor(descriptor, key, &error);
  } else if (command == "verify") {
    std::string tree;
    if ((rc = Require(args, "--tree", &tree))) return rc;
    // verify reports through problems rather than error, so it prints its own lines and returns
    // here. It skips the generic error line below.
    rc = publish::VerifyTree(tree, args.Get("--public-key"), &problems, MakeProgress());
    for (const std::string& p : problems) std::fprintf(stderr, "problem: %s\n", p.c_str());
    if (rc == 0) std::printf("tree is consistent\n");
    return rc;
  } else {
    // The usage text follows the message and a blank line, and the exit code is 2, as for other
    // usage errors.
    std::fprintf(stderr, "ornapublish: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return 2;
  }
  // Each command except verify and a successful verify-file reports failure through error, printed
  // once here. rc is whatever the publish function returned.
  if (rc != 0) std::fprintf(stderr, "ornapublish: %s\n", error.c_str());
  return rc;
}
