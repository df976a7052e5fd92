// The commands of spvar and the entry the program and its batch mode share.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "command_support.h"

namespace spvar {

void RunList(Session& session, const Args& args, std::ostream& out);
void RunGet(Session& session, const Args& args, std::ostream& out);
void RunSet(Session& session, const Args& args, std::ostream& out);
void RunDelete(Session& session, const Args& args, std::ostream& out);
void RunQuery(Session& session, const Args& args, std::ostream& out);
void RunEnroll(Session& session, const Args& args, std::ostream& out);
void RunSecureBoot(Session& session, const Args& args, std::ostream& out);
void RunPhase(Session& session, const Args& args, std::ostream& out);
void RunDump(Session& session, const Args& args, std::ostream& out);
void RunEsl(Session& session, const Args& args, std::ostream& out);
void RunSign(Session& session, const Args& args, std::ostream& out);
void RunGuids(Session& session, const Args& args, std::ostream& out);
void RunMount(Session& session, const Args& args, std::ostream& out);

// The whole program: argv without the program name; returns the exit code.
int RunSpvar(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// A batch line split into words: blanks separate, double quotes group (with \" and \\ inside),
// '#' starts a comment outside quotes. Throws UsageError on an open quote.
std::vector<std::string> SplitBatchLine(const std::string& line);

}  // namespace spvar
