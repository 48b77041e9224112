// tavoro: talk to one UHF RFID reader through the Tavoro library.
#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "commands.h"
#include "tavoro_version.h"

namespace tavoro::cli {
namespace {

#if defined(_WIN32)
// The output is UTF-8 (the degree sign); a console shows it so only in code
// page 65001, and gets its own code page back at exit.
class Utf8Console {
public:
    // GetConsoleOutputCP returns 0 when it fails, for instance with no console attached; the code
    // page is then neither changed here nor restored in the destructor.
    Utf8Console() : m_previous(GetConsoleOutputCP()) {
        if (m_previous != 0) SetConsoleOutputCP(CP_UTF8);
    }
    ~Utf8Console() {
        if (m_previous != 0) SetConsoleOutputCP(m_previous);
    }

private:
    UINT m_previous;
};
#endif

std::vector<Command> allCommands() {
    std::vector<Command> commands;
    for (auto group : {identityCommands, inventoryCommands, settingsCommands, accessCommands, epcCommands})
        for (Command& command : group()) commands.push_back(std::move(command));
    return commands;
}

constexpr size_t kHelpColumn = 40;

// Pads the left part to kHelpColumn, or puts the summary on a line of its own when the left part
// takes 40 characters or more. "  power [VALUE [FLAG]]" has 22 characters and gets 18 spaces; the
// filter line has 41 and wraps.
void printHelp(const std::vector<Command>& commands) {
    std::printf("usage: tavoro [OPTIONS] COMMAND [ARGS]\n\ncommands:\n");
    for (const Command& command : commands) {
        std::string left = "  " + command.name + " " + command.usage;
        left = left.size() < kHelpColumn ? left + std::string(kHelpColumn - left.size(), ' ')
                                         : left + "\n" + std::string(kHelpColumn, ' ');
        std::printf("%s %s\n", left.c_str(), command.summary.c_str());
    }
    std::printf("\noptions:\n%s", optionsHelp().c_str());
    std::printf("\nbanks: reserved, epc, tid, user or a number; hex data as digits (E28F or E2:8F)\n"
                "exit codes: 0 ok, 2 usage, 3 connect, 4 no usable reply, 5 refused by reader or tag,\n"
                "            6 not sent (arguments do not fit), 7 link lost, 1 other\n");
}

// The library beside the tool may come from another release: both are shown.
void printVersion(bool json) {
    const char* library = TavoroGetLibraryVersion();
    if (json)
        Printer(true, stdout).print(Record().text("tavoro", TAVORO_VERSION_TEXT).text("library", library));
    else
        std::printf("tavoro %s (library %s)\n", TAVORO_VERSION_TEXT, library);
}

// People read the cause on stderr; with --json programs also get it on stdout.
int fail(bool json, const std::string& kind, const std::string& step, const std::string& message,
         int exitCode) {
    std::fprintf(stderr, "tavoro: %s\n", message.c_str());
    if (json) {
        Record record;
        record.text("error", kind);
        // Failures outside a library call pass an empty step, and the key is then left out of the
        // JSON.
        if (!step.empty()) record.text("step", step);
        record.text("message", message).number("exit_code", exitCode);
        Printer(true, stdout).print(record);
    }
    return exitCode;
}

int run(int argc, char** argv) {
#if defined(_WIN32)
    const Utf8Console console;
#endif
    const std::vector<Command> commands = allCommands();
    bool json = false;
    try {
        Invocation invocation = parseInvocation(argc, argv);
        json = invocation.options.json;
        if (invocation.options.version) {
            printVersion(json);
            return kExitOk;
        }
        if (invocation.options.help || invocation.command == "help") {
            printHelp(commands);
            return kExitOk;
        }
        if (invocation.command.empty()) {
            printHelp(commands);
            return kExitUsage;
        }
        const Command* chosen = nullptr;
        for (const Command& command : commands)
            if (command.name == invocation.command) chosen = &command;
        if (chosen == nullptr) throw UsageError("unknown command \"" + invocation.command + "\" (tavoro help)");
        if (invocation.options.gs1.any() && !chosen->takesGs1Options)
            throw UsageError("--gtin, --sscc, --gln, --grai, --giai, --serial, --extension, --prefix-length "
                             "and --filter 0..7 are for epc encode and epc write");
        Session session(invocation.options);
        if (!chosen->opensLinkItself) session.connect();
        chosen->run(session, invocation.args);
        return kExitOk;
    } catch (const UsageError& error) {
        return fail(json, "usage", "", error.what(), kExitUsage);
    } catch (const ConnectFailed& error) {
        return fail(json, "connect", "", error.what(), kExitConnect);
    } catch (const StepFailed& error) {
        return fail(json, "command", error.step, error.what(), error.report.exitCode);
    } catch (const std::exception& error) {
        return fail(json, "internal", "", error.what(), kExitInternal);
    }
}

}  // namespace

void expectArgs(const Args& args, size_t min, size_t max, const std::string& usage) {
    if (args.size() < min || args.size() > max) throw UsageError("usage: tavoro " + usage);
}

}  // namespace tavoro::cli

int main(int argc, char** argv) { return tavoro::cli::run(argc, argv); }
