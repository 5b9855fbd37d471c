// dirpin <xmlfile> <tessalydir>: records the directory as the value of the setting
// EnvironmentOptions/TessalyDirectory/Value in the configuration file. Every message goes
// to standard output; an escaping exception is reported there and ends with status 217.
// Alone, --version (-V) prints the version and --help (-h, /?) a short help.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/Exception.h"
#include "support/FileProcs.h"
#include "support/Platform.h"
#include "xml/Tes_XMLCfg.h"
#include "xml/Tes_XMLCfgUnits.h"

#ifndef DIRPIN_VERSION
#error "DIRPIN_VERSION, the version of project(), is not defined (link dirpin_version)"
#endif

namespace tes {
namespace {

const char* const SettingPath = "EnvironmentOptions/TessalyDirectory/Value";
const char* const UsageLine = "usage: dirpin <xmlfile> <tessalydir>";
const char* const MissingFileSuffix = " doesn't exist";
constexpr int UnhandledExceptionStatus = 217;

// Recognised only as the one and only argument: with a second argument each is a file name
// like any other, and any other single argument gets the usage line as before.
// Plain arrays: nothing is allocated before the main sequence.
const char* const VersionOptions[] = {"--version", "-V"};
const char* const HelpOptions[] = {"--help", "-h", "/?"};
const char* const VersionLine = "dirpin " DIRPIN_VERSION;
const char* const HelpSentence =
    "Records <tessalydir> as the Tessaly directory (the attribute Value of "
    "EnvironmentOptions/TessalyDirectory) in the existing XML configuration file <xmlfile>.";
#ifdef _WIN32
const char* const ManualLine = "See README.txt beside dirpin.exe.";
#else
const char* const ManualLine = "See the manual page: man dirpin";
#endif

// The written store, left to the end of the process (see MainSequence).
TXMLConfig* FinishedStore = nullptr;

void PrintUsage(const std::string& Message) {
  if (!Message.empty())
    platform::WriteOutputLine(Message);
  platform::WriteOutputLine(UsageLine);
}

template <std::size_t Count>
bool IsOneOf(const std::string& Argument, const char* const (&Options)[Count]) {
  return std::find(std::begin(Options), std::end(Options), Argument) != std::end(Options);
}

int MainSequence(const std::vector<std::string>& Arguments) {
  if (Arguments.size() == 1 && IsOneOf(Arguments[0], VersionOptions)) {
    platform::WriteOutputLine(VersionLine);
    return 0;
  }
  if (Arguments.size() == 1 && IsOneOf(Arguments[0], HelpOptions)) {
    platform::WriteOutputLine(UsageLine);
    platform::WriteOutputLine(HelpSentence);
    platform::WriteOutputLine(ManualLine);
    return 0;
  }
  if (Arguments.size() < 2) {
    PrintUsage("");
    return 0;
  }
  const std::string& FileName = Arguments[0];
  const std::string& Directory = Arguments[1];
  // The same name the store opens: on a UTF-8 system this is the name unchanged.
  if (!Utf8FileExistsChecked(FileName)) {
    // One printable line, as every message: the name may hold any byte.
    PrintUsage(PrintableMessage(FileName + MissingFileSuffix));
    return 0;
  }
  // If SetValue or Flush raises, the store is released while the exception unwinds, which
  // never writes; only the explicit Flush writes the file back (when the value changed),
  // and its failure propagates to the exception report.
  std::unique_ptr<TXMLConfig> Config;
  try {
    Config.reset(new TXMLConfig(FileName, TMissingFile::Refuse));
  } catch (const EXMLConfigMissing&) {
    // Gone since the check above: reported the same way, and nothing is written.
    PrintUsage(PrintableMessage(FileName + MissingFileSuffix));
    return 0;
  }
  Config->SetValue(SettingPath, Directory);
  Config->Flush();
  // The process ends now, and the system takes the document back with it far faster than
  // the hundreds of thousands of nodes of a large file are taken apart one by one. The
  // store, already written, is kept where leak checkers see it is still reachable.
  FinishedStore = Config.release();
  return 0;
}

std::string HexAddress(std::uintptr_t Address) {
  char Buffer[2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(Buffer, sizeof Buffer, "%0*llX", platform::AddressDigits,
                static_cast<unsigned long long>(Address));
  return Buffer;
}

void ReportException(const char* ClassName, const std::string& Message, std::uintptr_t RaiseAddress,
                     const std::vector<std::uintptr_t>& Callers) {
  platform::WriteOutputLine("An unhandled exception occurred at $" + HexAddress(RaiseAddress) +
                            " :");
  platform::WriteOutputLine(std::string(ClassName) + " : " + Message);
  platform::WriteOutputLine("  $" + HexAddress(RaiseAddress));
  for (std::uintptr_t Frame : Callers)
    platform::WriteOutputLine("  $" + HexAddress(Frame));
  platform::WriteOutputLine("");
}

int Run(int Argc, char** Argv) {
  try {
    // Start-up allocates too: a failure there is reported like any other.
    UnitsStartUp();
    return MainSequence(platform::CommandLineArguments(Argc, Argv));
  } catch (const Exception& E) {
    ReportException(E.ClassName(), E.Message(), E.RaiseAddress(), E.CallerFrames());
  } catch (const std::bad_alloc&) {
    ReportException("EOutOfMemory", "Out of memory", 0, {});
  } catch (const std::exception& E) {
    ReportException("Exception", PrintableMessage(E.what()), 0, {});
  }
  return UnhandledExceptionStatus;
}

} // namespace
} // namespace tes

int main(int argc, char** argv) {
  tes::platform::PrepareProcess();
  int Status = tes::Run(argc, argv); // starts the units up first
  // Also after a start-up that failed half way: it releases what exists.
  tes::UnitsShutDown();
  return Status;
}
