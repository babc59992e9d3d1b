#pragma once
// The work a record of the pool asks of a helper on its connection: a job's
// file written and put in place, the leftover rule for a folder, an old
// file a cut replace left aside put back. Each ends in one Result.
#include "place.h"

#include <vector>

namespace smbwriter {

// The pool's records say what progress counts: one write to the share is
// one step of it.
constexpr std::size_t kChunk = static_cast<std::size_t>(sw::kProgressStep);

void RunJob(Connection& c, JobChannel& ch, const sw::Record& rec, std::vector<char>& buffer);
void RunTidy(Connection& c, JobChannel& ch, const sw::Record& call);
void RunRestore(Connection& c, JobChannel& ch, const sw::Record& call);

}  // namespace smbwriter
