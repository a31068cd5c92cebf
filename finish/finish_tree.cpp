#include "finish/finish_tree.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "finish/folder.h"
#include "finish/frame_decision.h"
#include "finish/listing.h"
#include "finish/outputs_of_outputs.h"
#include "finish/progress.h"
#include "finish/report.h"
#include "finish/work_queue.h"
#include "walk/rename_pending.h"
#include "walk/search_and_split.h"

namespace {

// How long the last round waits for another process to let go of a frame's
// outputs: a live writer holds them for one split.
constexpr auto kHeldPatience = std::chrono::seconds(30);

class Finisher {
 public:
  explicit Finisher(const FinishOptions& options) : m_options(options) {}

  FinishSummary Run(const std::vector<CString>& tops) {
    // Each folder given is held for the whole run: a folder below it whose
    // parent is let go is reached again down from there, never by its path.
    std::vector<std::unique_ptr<CHeldDirectory>> given;
    for (const CString& top : tops) {
      const CString prefix = FolderPrefix(DropTrailingSeparators(top));
      given.push_back(std::make_unique<CHeldDirectory>());
      given.back()->Hold(prefix, CHeldDirectory::asGiven);  // one not held is named by its look
      const CHeldDirectory* from = given.back().get();
      m_queue.Push([this, prefix, from] { Look(prefix, from, nullptr, nullptr); });
    }
    m_progress.Start();
    m_queue.RunAll(m_options.jobs);
    LastRound();
    // Gone before the report's first line, which may reach the same terminal.
    m_progress.Stop();
    Report(m_folders, m_options, &m_summary);
    m_summary.outputsOfOutputsLeft = ReportOutputsOfOutputs(m_ofOutputs, m_options.removeOutputsOfOutputs);
    return m_summary;
  }

 private:
  // Whether this command has looked at the folder already, under any name.
  bool FirstVisit(const DirectoryIdentity& id) {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_seen.insert({id.volume, id.file}).second;
  }

  // The folders below are queued, the frames lacking a whole pair of final
  // outputs are queued. A folder below (parent's entry below) is entered
  // only as the one its listing showed.
  void Look(const CString& prefix, const CHeldDirectory* given, Folder* parent, const Listing::Below* below) {
    auto folder = std::make_unique<Folder>();
    folder->prefix = prefix;
    folder->given = given;
    folder->parent = parent;
    if (below != nullptr) {
      folder->name = below->name;
      folder->identity = below->identity;
      folder->identified = true;
    }
    Folder* at = folder.get();  // owned by m_folders once looked at
    const InFolder looking(*at);
    if (looking.held() && !FirstVisit(at->identity)) return;
    Listing listing = ListFolder(looking.folder(), below != nullptr, m_options.shallow);
    for (const Listing::Below& entry : listing.folders) {
      m_queue.Push([this, prefix, given, at, entry] {
        Look(FolderPrefix(prefix + entry.name), given, at, &entry);
      });
    }
    folder->problems = std::move(listing.problems);
    // Complete is both final outputs whole and nothing pending: the listing
    // shows most frames lacking without a look at their files.
    long whole = 0;
    for (const CString& name : listing.frames) {
      Frame frame;
      frame.name = name;
      frame.path = prefix + name;
      frame.finalsListed = listing.Has(EvenFinalPath(name)) && listing.Has(OddFinalPath(name));
      const bool listedWhole =
          frame.finalsListed && !listing.Has(EvenOutputPath(name)) && !listing.Has(OddOutputPath(name));
      if (listedWhole && FrameComplete(looking.folder(), name, false) == Completeness::kComplete) {
        ++whole;
        m_progress.Whole();
      } else {
        folder->lacking.push_back(std::move(frame));
      }
    }
    // Before the frames and the pass: those never touch such names, and a
    // pending one removed is none the pass could fail on.
    const OutputsOfOutputs ofOutputs = listing.begun ? FindOutputsOfOutputs(
        looking.folder(), listing, m_options.removeOutputsOfOutputs) : OutputsOfOutputs();

    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_ofOutputs.Add(ofOutputs);
      m_summary.completeBefore += whole;
      m_folders.push_back(std::move(folder));
    }
    at->unfinished = at->lacking.size();
    // A folder with no frame lacking still gets its pass: a stray pending
    // file of its own gets its final name as the program's pass gives it.
    // One that could not be listed is named already; its pass could only
    // fail the same way.
    if (at->lacking.empty() && listing.begun) Pass(*at);
    for (Frame& frame : at->lacking) {
      m_queue.Push([this, at, &frame] {
        {
          InFolder in(*at);
          if (in.held()) {
            FinishFrame(in.folder(), frame, m_options.redoCutShort);
            frame.ranOut = frame.ranOut || frame.outcome == Outcome::kNoDescriptors;
          } else {
            frame.outcome = RefusedADescriptor() ? Outcome::kNoDescriptors : Outcome::kReplaced;
            frame.ranOut = frame.outcome == Outcome::kNoDescriptors;
          }
        }
        m_progress.Looked(frame);
        if (--at->unfinished == 0) Pass(*at);
      });
    }
  }

  // Whether the hold that just failed on this thread was refused a
  // descriptor, rather than meeting another folder (or a link) at the name:
  // the folder is then looked at again alone. Asked of the hold itself, as a
  // look by the folder's whole path could pass through a link to a folder
  // outside that carries its identity.
  static bool RefusedADescriptor() { return GetLastError() == ERROR_TOO_MANY_OPEN_FILES; }

  static void Pass(Folder& folder) {
    InFolder in(folder);
    if (!in.held()) return;
    folder.passFailures.clear();
    RenamePending(in.folder(), CString(), &folder.passFailures, &folder.othersRenamed);
  }

  // Frames another process held, and frames whose outputs another process
  // took up before this pass could rename them, are looked at again once
  // everything else is done, waiting a while for it to let go; their folder's
  // pass then runs once more, and again while another still holds one of
  // their outputs, and only its last failures are kept.
  void LastRound() {
    const auto deadline = std::chrono::steady_clock::now() + kHeldPatience;
    for (const auto& folder : m_folders) {
      InFolder in(*folder);
      if (!in.held()) continue;
      bool again = false;
      for (Frame& frame : folder->lacking) {
        // One that ran out of descriptors is tried again alone.
        const bool unfinished =
            frame.outcome == Outcome::kHeld || frame.outcome == Outcome::kNoDescriptors ||
            (frame.outcome == Outcome::kDone &&
             FrameComplete(in.folder(), frame.name, true) != Completeness::kComplete);
        if (!unfinished) continue;
        again = true;
        const bool written = frame.written;
        for (;;) {
          FinishFrame(in.folder(), frame, m_options.redoCutShort);
          frame.ranOut = frame.ranOut || frame.outcome == Outcome::kNoDescriptors;
          if (frame.outcome != Outcome::kHeld || std::chrono::steady_clock::now() > deadline) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_progress.LookedAgain(frame, written);
      }
      if (again) PassOnceLetGo(*folder, deadline);
    }
  }

  // The pass, again until no output of a frame here is held by another
  // process: a run beside this one may be renaming it that moment, and it
  // has the frame's final names only once it lets go.
  static void PassOnceLetGo(Folder& folder, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      Pass(folder);
      if (!HoldsAFramesOutput(folder) || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static bool HoldsAFramesOutput(const Folder& folder) {
    const auto held = [](const PassFailure& failure) { return failure.held; };
    if (std::none_of(folder.passFailures.begin(), folder.passFailures.end(), held)) return false;
    const auto owner = OutputOwners(folder);
    for (const PassFailure& failure : folder.passFailures) {
      if (failure.held && owner.count(std::string(failure.name)) != 0) return true;
    }
    return false;
  }

  const FinishOptions m_options;
  WorkQueue m_queue;
  std::mutex m_mutex;  // over the four below
  std::set<std::pair<std::uint64_t, std::uint64_t>> m_seen;
  std::vector<std::unique_ptr<Folder>> m_folders;
  FinishSummary m_summary;
  Progress m_progress;
  OutputsOfOutputs m_ofOutputs;
};

}  // namespace

FinishSummary FinishTree(const std::vector<CString>& folders, const FinishOptions& options) {
  return Finisher(options).Run(folders);
}
