// The share writer's pool: a file of kSplitAt or more written in ranges, one
// per helper its bytes need, into one temporary file, then put in place by one commit; and
// the answers to the callers, through which a part moves its split on.
#include "sharewriter/pool_state.h"
#include "sharewriter/share_names.h"

#include <algorithm>
#include <optional>
#include <random>

namespace backup {

using namespace sharepool;

namespace sharepool {

std::vector<std::pair<uint64_t, uint64_t>> SplitRanges(uint64_t size, std::size_t count) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (count == 0 || size == 0) return out;
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    // Whole MiB per range, rounded up: count of them reach past the end.
    const uint64_t mib = (size + kMiB - 1) / kMiB;
    const uint64_t step = (mib + count - 1) / count * kMiB;
    for (uint64_t at = 0; at < size; at += step) {
        const bool last = size - at <= step;
        // The last range takes all that is left, whatever the step.
        out.emplace_back(at, last ? size - at : step);
        if (last) break;
    }
    return out;
}

}  // namespace sharepool

uint64_t ShareWriterPool::State::submit(ShareWriteJob job, bool tidy) {
    Pending p;
    p.kind = tidy ? Kind::Tidy : Kind::File;
    p.done = std::move(job.done);
    p.job = std::move(job);
    std::unique_lock<std::mutex> lk(m);
    p.id = nextId++;
    const uint64_t id = p.id;
    if (!tidy) {
        ++submittedFiles;
        submittedBytes += p.job.size;
    }
    // As many ranges as the file's bytes need helpers.
    const std::size_t ranges = static_cast<std::size_t>(
        HelpersFor(1, p.job.size, options.helpers, options.filesPerHelper, options.bytesPerHelper));
    if (!tidy && open && !stopping && !gone && ranges > 1 && p.job.size >= kSplitAt &&
        sw::ValidSharePath(p.job.dest)) {
        auto sp = std::make_shared<Split>();
        sp->id = id;
        sp->done = std::move(p.done);
        sp->job = std::move(p.job);
        const std::string& dest = sp->job.dest;
        sp->temp = temporaryFor(dest);
        const auto spans = SplitRanges(sp->job.size, ranges);
        sp->left = spans.size();
        sp->progress.assign(spans.size(), 0);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            Pending r = part(sp, sw::Part::Range);
            r.id = nextId++;
            r.index = i;
            r.offset = spans[i].first;
            r.length = spans[i].second;
            sp->ids.push_back(r.id);
            queue.push_back(std::move(r));
        }
        splits[id] = sp;
        lk.unlock();
        poke();
        return id;
    }
    if (!tidy) p.temp = temporaryFor(p.job.dest);
    return enqueue(std::move(p), queue, lk);
}

Pending ShareWriterPool::State::part(const std::shared_ptr<Split>& sp, sw::Part what) {
    Pending r;
    r.job.source = sp->job.source;
    r.job.dest = sp->job.dest;
    r.job.size = sp->job.size;
    r.job.mtime = sp->job.mtime;
    r.job.ctime = sp->job.ctime;
    // The source's identity: a range read from another file under the name
    // is not written.
    r.job.dev = sp->job.dev;
    r.job.ino = sp->job.ino;
    if (what == sw::Part::Commit) {
        r.job.avoid = sp->job.avoid;
        r.job.reportFileId = sp->job.reportFileId;
        r.job.nameListed = sp->job.nameListed;
    }
    r.part = what;
    r.temp = sp->temp;
    r.split = sp;
    return r;
}

// Answers the callers: a part of a split file moves its split on instead.
void ShareWriterPool::State::deliver(Results& results) {
    for (auto& [p, r] : results) {
        // A job that left its name's old file aside and did not put its own
        // there: the old one goes back at the next request the share
        // answers, and the caller hears where it is meanwhile.
        if (p.kind == Kind::File && r.outcome != ShareWriteOutcome::Done && !p.aside.empty()) {
            r.aside = p.aside;
            restoreAside(p.aside);
        }
        if (!p.split) {
            p.answer(r);
            continue;
        }
        const std::shared_ptr<Split> sp = p.split;
        std::optional<ShareWriteResult> answer;
        if (p.part == sw::Part::Range) {
            if (r.outcome != ShareWriteOutcome::Done && sp->failure.outcome == ShareWriteOutcome::Done)
                sp->failure = r;
            if (r.outcome == ShareWriteOutcome::Done) sp->written += std::min(r.bytes, p.length);
            if (--sp->left > 0) continue;
            // The ranges wrote the whole file, or it is not put in place: a
            // file short of its last bytes is never a success.
            if (sp->failure.outcome == ShareWriteOutcome::Done && sp->written != sp->job.size)
                sp->failure = resultOf(ShareWriteOutcome::Failed, EIO);
            std::lock_guard<std::mutex> lk(m);
            if (sp->failure.outcome == ShareWriteOutcome::Done && !stopping && !gone) {
                Pending c = part(sp, sw::Part::Commit);
                c.id = nextId++;
                sp->ids.push_back(c.id);
                queue.push_front(std::move(c));
                continue;
            }
            // Its temporary file goes (left to the leftover rule when the
            // pool ends or lost the share).
            if (!stopping && !gone) {
                Pending d = part(sp, sw::Part::Drop);
                d.id = nextId++;
                queue.push_front(std::move(d));
            }
            answer = sp->failure.outcome == ShareWriteOutcome::Done
                         ? (gone ? lostResult(gone) : resultOf(ShareWriteOutcome::Cancelled, ECANCELED))
                         : sp->failure;
            answer->bytes = 0;
        } else if (p.part == sw::Part::Commit) {
            answer = r;
        }
        if (!answer) continue;
        {
            std::lock_guard<std::mutex> lk(m);
            splits.erase(sp->id);
        }
        if (sp->done) sp->done(*answer);
    }
}

}  // namespace backup
