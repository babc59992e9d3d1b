// The share writer's pool: a file of kSplitAt or more written in ranges, one
// per helper, into one temporary file, then put in place by one commit; and
// the answers to the callers, through which a part moves its split on.
#include "backup/sharewriter/pool_state.h"
#include "backup/sharewriter/share_names.h"

#include <algorithm>
#include <optional>
#include <random>

namespace backup {

using namespace sharepool;

uint64_t ShareWriterPool::State::submit(ShareWriteJob job, bool tidy) {
    Pending p;
    p.kind = tidy ? Kind::Tidy : Kind::File;
    p.done = std::move(job.done);
    p.job = std::move(job);
    std::unique_lock<std::mutex> lk(m);
    p.id = nextId++;
    const uint64_t id = p.id;
    const std::size_t ranges = static_cast<std::size_t>(options.helpers);
    if (!tidy && open && !stopping && !gone && ranges > 1 && p.job.size >= kSplitAt &&
        sw::ValidSharePath(p.job.dest)) {
        auto sp = std::make_shared<Split>();
        sp->id = id;
        sp->done = std::move(p.done);
        sp->job = std::move(p.job);
        const std::string& dest = sp->job.dest;
        sp->temp = sw::TemporaryName(dest.substr(dest.rfind('/') + 1), std::random_device{}() * 0x9E3779B97F4A7C15ull ^
                                                                            std::random_device{}());
        sp->left = ranges;
        sp->progress.assign(ranges, 0);
        // Whole MiB per range: the writes of each stay aligned.
        const uint64_t step = ((sp->job.size + ranges - 1) / ranges + 0xFFFFF) & ~uint64_t(0xFFFFF);
        for (std::size_t i = 0; i < ranges; ++i) {
            Pending r = part(sp, sw::Part::Range);
            r.id = nextId++;
            r.index = i;
            r.offset = std::min<uint64_t>(i * step, sp->job.size);
            r.length = std::min<uint64_t>(step, sp->job.size - r.offset);
            sp->ids.push_back(r.id);
            queue.push_back(std::move(r));
        }
        splits[id] = sp;
        lk.unlock();
        poke();
        return id;
    }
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
    }
    r.part = what;
    r.temp = sp->temp;
    r.split = sp;
    return r;
}

// Answers the callers: a part of a split file moves its split on instead.
void ShareWriterPool::State::deliver(Results& results) {
    for (auto& [p, r] : results) {
        if (!p.split) {
            p.answer(r);
            continue;
        }
        const std::shared_ptr<Split> sp = p.split;
        std::optional<ShareWriteResult> answer;
        if (p.part == sw::Part::Range) {
            if (r.outcome != ShareWriteOutcome::Done && sp->failure.outcome == ShareWriteOutcome::Done)
                sp->failure = r;
            if (--sp->left > 0) continue;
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
