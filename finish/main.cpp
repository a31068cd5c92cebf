// fieldsplit-finish: completes what interrupted fieldsplit runs left.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "finish/causes.h"
#include "finish/finish_tree.h"
#include "platform/durability.h"
#include "platform/app.h"
#include "platform/processors.h"
#include "walk/front_end.h"

namespace {

constexpr long kMostJobs = 4096;
// Open files a frame in work may need at once (its folder, the claim, the
// source, the odd output, a look, the copy check's two, the pass's rename),
// and what the process keeps besides.
constexpr unsigned long kFilesPerJob = 8;
constexpr unsigned long kFilesBesides = 32;
constexpr char kUsage[] =
    "usage: fieldsplit-finish [-j N] [--redo-cut-short] [--remove-outputs-of-outputs] [--shallow] DIR...";

// What --help lists, one line each, in the order of the usage line.
struct Option {
  const char* words;
  const char* what;
};
constexpr Option kOptions[] = {
    {"-j N, --jobs N", "at most N frames at once, 1 to 4096 (default: its CPUs)"},
    {"--redo-cut-short", "remove final outputs proven cut short; split them again"},
    {"--remove-outputs-of-outputs", "remove the files proven to be a second run's split of outputs"},
    {"--shallow", "only the frames directly in each DIR, none below it"},
    {"-h, --help", "print this help and exit"},
    {"--version", "print the version and exit"},
};

void PrintHelp() {
  std::cout << kUsage << "\n"
            << "Splits each frame below each DIR that is not complete, as an interrupted\n"
            << "fieldsplit run leaves it, and nothing else. A frame it cannot complete stops\n"
            << "nothing: it is named, with what is wrong and what to do.\n"
            << "Exit status: 0 all complete, 1 command line not accepted, 2 anything left.\n"
            << "\n"
            << "options:\n";
  size_t width = 0;
  for (const Option& option : kOptions) width = std::max(width, std::strlen(option.words));
  for (const Option& option : kOptions) {
    std::cout << "  " << option.words << std::string(width + 2 - std::strlen(option.words), ' ')
              << option.what << "\n";
  }
  std::cout << std::flush;
}

int Refuse(const std::string& why) {
  std::cerr << "fieldsplit-finish: " << why << "; " << kUsage << std::endl;
  return kStatusRefused;
}

bool ParseJobs(const char* text, unsigned* jobs) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > kMostJobs) return false;
  *jobs = static_cast<unsigned>(n);
  return true;
}

// What the process keeps open besides its frames: its own files, and the
// flushes begun at close, which hold no more than their budget.
unsigned long FilesBesides() { return kFilesBesides + FlushDescriptorBudget(); }

// As many frames at once as the limit on open files leaves room for.
unsigned JobsWithin(unsigned long files) {
  if (files == 0) return kMostJobs;
  const unsigned long besides = FilesBesides();
  return files <= besides + kFilesPerJob ? 1 : static_cast<unsigned>((files - besides) / kFilesPerJob);
}

bool IsDirectory(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

CWinApp theApp(nullptr);

int main(int argc, char* argv[]) {
  FinishOptions options;
  if (!StartFrontEnd(&options.descriptors)) return kStatusRefused;
  options.jobs = UsableProcessors();
  std::vector<CString> folders;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (optionsEnded || word[0] != '-' || word[1] == '\0') {
      folders.emplace_back(word);
    } else if (std::strcmp(word, "--") == 0) {
      optionsEnded = true;
    } else if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
      PrintHelp();
      return kStatusOk;
    } else if (std::strcmp(word, "--version") == 0) {
      std::cout << "fieldsplit-finish " << FIELDSPLIT_VERSION << std::endl;
      return kStatusOk;
    } else if (std::strcmp(word, "--redo-cut-short") == 0) {
      options.redoCutShort = true;
    } else if (std::strcmp(word, "--remove-outputs-of-outputs") == 0) {
      options.removeOutputsOfOutputs = true;
    } else if (std::strcmp(word, "--shallow") == 0) {
      options.shallow = true;
    } else if (std::strcmp(word, "-j") == 0 || std::strcmp(word, "--jobs") == 0) {
      if (i + 1 == argc || !ParseJobs(argv[++i], &options.jobs)) {
        return Refuse(std::string(word) + " takes a number from 1 to " + std::to_string(kMostJobs));
      }
    } else if (std::strncmp(word, "-j", 2) == 0 || std::strncmp(word, "--jobs=", 7) == 0) {
      if (!ParseJobs(word + (word[1] == 'j' ? 2 : 7), &options.jobs)) {
        return Refuse("-j takes a number from 1 to " + std::to_string(kMostJobs));
      }
    } else {
      return Refuse(std::string("unknown option: ") + word);
    }
  }
  if (folders.empty()) return Refuse("no DIR given");
  for (const CString& folder : folders) {
    if (!IsDirectory(folder)) {
      std::cerr << "fieldsplit-finish: not a directory: " << Shown(folder) << std::endl;
      return kStatusRefused;
    }
  }

  const unsigned within = JobsWithin(options.descriptors);
  if (options.jobs > within) {
    std::cout << "fieldsplit-finish: " << options.jobs << " frames at once need about "
              << FilesBesides() + kFilesPerJob * options.jobs << " open files, and "
              << options.descriptors << " are allowed: " << within << " at once" << std::endl;
    options.jobs = within;
  }

  const FinishSummary summary = FinishTree(folders, options);
  std::cout << "fieldsplit-finish: " << summary.splitNow << " split now, " << summary.renamed
            << " renamed, " << summary.completeBefore << " complete before, " << summary.stillFailing
            << " still failing";
  // Files, not frames: a frame whose only leftovers were copies is complete before.
  if (summary.copiesRemoved != 0) {
    std::cout << ", " << summary.copiesRemoved
              << (summary.copiesRemoved == 1 ? " pending copy removed" : " pending copies removed");
  }
  // Frames in a folder it could not look into are in no count: the line
  // says so rather than pass for a whole look.
  if (summary.foldersUnseen != 0) {
    std::cout << ", " << summary.foldersUnseen << (summary.foldersUnseen == 1 ? " folder" : " folders")
              << " it could not look into";
  }
  std::cout << std::endl;
  return summary.Failed() ? kStatusFailed : kStatusOk;
}
