// korvo: the command users run to download through the Korvo download service, read a download
// while it runs, look after the cache and the service, and see the whole job in `korvo demo`.
#include "Korvo.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: korvo COMMAND [ARGUMENTS]\n"
    "  get URI [-o NAME] [--dir DIR]     download URI into the current directory; prints its path\n"
    "  cat URI [--offset N] [--length N] write URI to standard output while it downloads\n"
    "  ls                                list the service's downloads\n"
    "  cache [DIR] [--max SIZE]          show or set the cache limit of a download directory\n"
    "  clear                             remove the downloads no reader uses\n"
    "  service start|stop|status         run, stop or look at the download service\n"
    "  version                           print the library's version\n"
#ifdef KORVO_HAVE_SERVE
    "  serve [--listen ADDR:PORT] [--open URI]...  serve the downloads to players over HTTP\n"
    "  play URI                          open URI in a player through korvo serve\n"
#endif
#ifdef KORVO_HAVE_MOUNT
    "  mount DIR [--open URI]...         show the downloads as files in DIR, readable while they\n"
    "                                    download; umount DIR unmounts\n"
#endif
    "  demo [--size SIZE]                download a generated file from a private nginx and check "
    "it\n"
    "Sizes accept K, M and G suffixes (powers of 1024). 'korvo COMMAND --help' tells more.\n"
    "Exit status: 0 success, 1 an error of the library or service (its code is named), 2 a bad\n"
    "command line, 3 the output could not be written.\n";

} // namespace

// Dispatches on the first argument and passes the rest, from argv[2] on, to the subcommand. With
// no subcommand it prints the usage on standard error and exits kExitUsage; help asked for by name
// goes to standard output and exits kExitOk.
int main(int argc, char** argv) {
    using namespace korvo::cli;
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // Copied into strings so the comparisons below use ==, and so each subcommand's own argument
    // list is only what follows its name.
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // IsHelp is checked before the command table, so "korvo --help" and "korvo help" print the
    // overview instead of being taken as an unknown command.
    if (IsHelp(command) || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "get") {
        return CommandGet(args);
    }
    if (command == "cat") {
        return CommandCat(args);
    }
    if (command == "ls") {
        return CommandLs(args);
    }
    if (command == "cache") {
        return CommandCache(args);
    }
    if (command == "clear") {
        return CommandClear(args);
    }
    if (command == "service") {
        return CommandService(args);
    }
    // "--version" is accepted as a command name as well as "version", so both reach
    // CommandVersion.
    if (command == "version" || command == "--version") {
        return CommandVersion(args);
    }
#ifdef KORVO_HAVE_SERVE
    // The serve and play branches exist only when KORVO_HAVE_SERVE is defined; without it these
    // names fall through to the unknown-command message, just as they are left out of kUsage.
    if (command == "serve") {
        return CommandServe(args);
    }
    if (command == "play") {
        return CommandPlay(args);
    }
#endif
#ifdef KORVO_HAVE_MOUNT
    if (command == "mount") {
        return CommandMount(args);
    }
    if (command == "umount") {
        return CommandUmount(args);
    }
#endif
    // Only demo also receives the raw argv as well as the parsed arguments.
    if (command == "demo") {
        return CommandDemo(args, argv);
    }
    // Any unmatched name prints the full usage after the error and exits kExitUsage (2).
    std::fprintf(stderr, "korvo: unknown command '%s'\n%s", command.c_str(), kUsage);
    return kExitUsage;
}
