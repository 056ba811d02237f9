#pragma once
// tessaro-convert's reading side: --verify FOLDER decodes every cell of a pyramid, --info on a level
// file or a folder prints the facts of the level headers.
#include <string>

#include "cli/options.hpp"

namespace tessaro::cli {

// Reads every level of the pyramid in options.folder and decodes every cell on options.threads
// threads; prints a line per level and a line per problem on stdout, progress on stderr. Returns
// exitOk when every level is complete and the levels belong together, exitProblemsFound when any
// problem is found, exitBadSource when the folder holds no level file or cannot be read.
int runVerify(const Options& options);

// True when --info's argument is a level file or a folder rather than a source: a folder, a file
// whose name ends in ".tsr", or one that begins with the level file's signature.
bool isLevelInfoTarget(const std::string& path);

// Prints the header facts of the level file, or of every level file in the folder. Returns exitOk,
// exitProblemsFound for a level file that breaks a rule (its header facts are still printed), or
// exitBadSource when there is no level file to read.
int runLevelInfo(const Options& options);

}  // namespace tessaro::cli
