#include "finish/finish_tree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
    FolderListing lister(looking.folder(), below != nullptr, m_options.shallow);
    Listing listing = lister.Next();
    if (!listing.last) {
      LookInParts(std::move(folder), looking, lister, std::move(listing));
      return;
    }
    QueueBelow(at, listing);
    folder->problems = std::move(listing.problems);
    long whole = 0;
    folder->lacking = Lacking(looking, prefix, listing, &whole);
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
        FinishOne(*at, frame);
        if (--at->unfinished == 0) Pass(*at);
      });
    }
  }

  // The folders below the listing's are queued, each entered only as the
  // one the listing showed.
  void QueueBelow(Folder* at, const Listing& listing) {
    const CString& prefix = at->prefix;
    const CHeldDirectory* given = at->given;
    for (const Listing::Below& entry : listing.folders) {
      m_queue.Push([this, prefix, given, at, entry] {
        Look(FolderPrefix(prefix + entry.name), given, at, &entry);
      });
    }
  }

  // The listing's frames that lack a whole pair of final outputs; *whole
  // counts the rest. Complete is both final outputs whole and nothing
  // pending: the listing shows most frames lacking without a look at their
  // files.
  std::vector<Frame> Lacking(const InFolder& looking, const CString& prefix, const Listing& listing,
                             long* whole) {
    std::vector<Frame> lacking;
    for (const CString& name : listing.frames) {
      Frame frame;
      frame.name = name;
      frame.path = prefix + name;
      frame.finalsListed = listing.Has(EvenFinalPath(name)) && listing.Has(OddFinalPath(name));
      const bool listedWhole =
          frame.finalsListed && !listing.Has(EvenOutputPath(name)) && !listing.Has(OddOutputPath(name));
      if (listedWhole && FrameComplete(looking.folder(), name, false) == Completeness::kComplete) {
        ++*whole;
        m_progress.Whole();
      } else {
        lacking.push_back(std::move(frame));
      }
    }
    return lacking;
  }

  // The frame's first look, under its claim.
  void FinishOne(Folder& at, Frame& frame) {
    {
      InFolder in(at);
      if (in.held()) {
        FinishFrame(in.folder(), frame, m_options.redoCutShort);
        frame.ranOut = frame.ranOut || frame.outcome == Outcome::kNoDescriptors;
      } else {
        frame.outcome = RefusedADescriptor() ? Outcome::kNoDescriptors : Outcome::kReplaced;
        frame.ranOut = frame.outcome == Outcome::kNoDescriptors;
      }
    }
    m_progress.Looked(frame);
  }

  // The frames of one part of a folder, taken up in turn by this task and
  // by helpers, as many at once as the run splits: the task itself takes up
  // any no helper reached, so it never waits on a task not yet begun.
  struct Part {
    std::vector<Frame> frames;
    std::atomic<size_t> next{0};
    std::mutex mutex;  // over done
    std::condition_variable changed;
    size_t done = 0;
  };

  void WorkOn(Folder& at, Part& part) {
    for (size_t i; (i = part.next++) < part.frames.size();) {
      FinishOne(at, part.frames[i]);
      std::lock_guard<std::mutex> hold(part.mutex);
      if (++part.done == part.frames.size()) part.changed.notify_all();
    }
  }

  // Helpers for the part, as many as run at once besides this task: one
  // that begins once the part is over finds nothing to hold.
  void HelpWith(Folder& at, const std::shared_ptr<Part>& part) {
    const size_t helpers = std::min<size_t>(part->frames.size(), m_options.jobs) - (part->frames.empty() ? 0 : 1);
    const std::weak_ptr<Part> weak = part;
    for (size_t i = 0; i < helpers; ++i) {
      m_queue.Push([this, &at, weak] {
        if (const std::shared_ptr<Part> held = weak.lock()) WorkOn(at, *held);
      });
    }
  }

  // Takes up what no helper has, then waits for those they have.
  void FinishPart(Folder& at, Part& part) {
    WorkOn(at, part);
    std::unique_lock<std::mutex> hold(part.mutex);
    part.changed.wait(hold, [&part] { return part.done == part.frames.size(); });
  }

  // A folder of more entries than one part holds, a part at a time: each
  // part's frames are split, then their outputs renamed while the next
  // part's are split, and only those that are not complete then are kept,
  // for the last round and the report. The last part's wait for the
  // folder's pass, as a small folder's frames do. Memory is that of two
  // parts, whatever the folder holds.
  void LookInParts(std::unique_ptr<Folder> folder, const InFolder& looking, FolderListing& lister,
                   Listing listing) {
    Folder* at = folder.get();
    OutputsOfOutputs ofOutputs;
    long whole = 0;
    bool begun = true;  // every part was listed whole
    // The part split before this one, settled while this one's helpers
    // split it: so the pass's flush and renames keep no worker waiting.
    std::shared_ptr<Part> previous;
    for (;;) {
      QueueBelow(at, listing);
      for (CString& problem : listing.problems) at->problems.push_back(std::move(problem));
      if (!listing.begun) {
        begun = false;
        break;
      }
      auto part = std::make_shared<Part>();
      part->frames = Lacking(looking, at->prefix, listing, &whole);
      ofOutputs.Add(FindOutputsOfOutputs(looking.folder(), listing, m_options.removeOutputsOfOutputs));
      const bool last = listing.last;
      listing = Listing();  // its names go before its frames are split
      HelpWith(*at, part);
      if (previous != nullptr) SettlePart(*at, previous->frames);
      previous = nullptr;
      FinishPart(*at, *part);
      if (last) {
        for (Frame& frame : part->frames) at->lacking.push_back(std::move(frame));
        break;
      }
      previous = std::move(part);
      listing = lister.Next();
    }
    if (previous != nullptr) SettlePart(*at, previous->frames);
    ofOutputs.folders = ofOutputs.found != 0 || ofOutputs.left != 0 ? 1 : 0;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_ofOutputs.Add(ofOutputs);
      m_summary.completeBefore += whole;
      m_folders.push_back(std::move(folder));
    }
    // One cut short is named already; its pass could only fail the same way.
    if (begun) Pass(*at);
  }

  // The pass over a part's frames' own pending outputs; those complete after
  // it are counted as the report counts them, and the rest kept.
  void SettlePart(Folder& at, std::vector<Frame>& frames) {
    InFolder in(at);
    if (in.held()) {
      // Each frame's two, named as they are taken.
      size_t next = 0;
      const auto pending = [&frames, &next](CString* name) {
        if (next == 2 * frames.size()) return false;
        const CString& frame = frames[next / 2].name;
        *name = next++ % 2 == 0 ? EvenOutputPath(frame) : OddOutputPath(frame);
        return true;
      };
      // The failures are the folder's pass's to name, for the frames kept.
      std::vector<PassFailure> failures;
      RenamePending(in.folder(), pending, &failures, true);
    }
    FinishSummary settled;
    for (Frame& frame : frames) {
      if (!in.held() || FrameComplete(in.folder(), frame.name, true) != Completeness::kComplete) {
        at.lacking.push_back(std::move(frame));
        continue;
      }
      if (frame.ranOut) ++settled.ranOutAt;
      settled.copiesRemoved += frame.copiesRemoved;
      ++(frame.written ? settled.splitNow : frame.finalsListed ? settled.completeBefore : settled.renamed);
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    m_summary.ranOutAt += settled.ranOutAt;
    m_summary.copiesRemoved += settled.copiesRemoved;
    m_summary.splitNow += settled.splitNow;
    m_summary.completeBefore += settled.completeBefore;
    m_summary.renamed += settled.renamed;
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
