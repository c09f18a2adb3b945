/*
 * Runs the disassembler over an image and picks out of its text the lines that need vector state.
 * Disassemble produces the listing; VectorInstructions and InstructionCount then apply the same
 * line pattern to it, so headers and blank lines count in neither. Both accept any text, and an
 * empty one yields no findings, so a caller looks at the error string and the count first.
 */
#include "tests/image_instructions.h"

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>

#ifndef LLVM_OBJDUMP
#error "LLVM_OBJDUMP must name the disassembler (empty when none was found)"
#endif

namespace image_instructions {

namespace {
// "   140001a2c:\tmovaps\t%xmm6, 0x20(%rsp)": address, then the mnemonic and
// operands. Symbol headers ("0000000140001000 <.text>:") do not match.
const std::regex kInstructionLine(R"(^\s*[0-9a-f]+:\s+(\S.*)$)");
// Register operands carry a '%' in AT&T syntax, so symbol names that merely
// contain "xmm" are not taken for registers.
const std::regex kVectorRegister(R"(%([xyz]mm[0-9]+|mm[0-7]|k[0-7])\b)");
// These instructions name no vector register, so the mnemonic has to give them away. The anchor
// holds because the search runs on the captured instruction, without its address.
const std::regex kVectorStateMnemonic(R"(^(v?ldmxcsr|v?stmxcsr|vzeroupper|vzeroall|emms)\b)");
}  // namespace

std::vector<std::string> VectorInstructions(const std::string &Disassembly) {
  std::vector<std::string> Found;
  std::istringstream Lines(Disassembly);
  std::string Line;
  std::smatch Match;
  while (std::getline(Lines, Line)) {
    if (!std::regex_match(Line, Match, kInstructionLine)) continue;
    std::string Instruction = Match[1];
    if (std::regex_search(Instruction, kVectorRegister) || std::regex_search(Instruction, kVectorStateMnemonic))
      Found.push_back(Line);
  }
  return Found;
}

size_t InstructionCount(const std::string &Disassembly) {
  size_t Count = 0;
  std::istringstream Lines(Disassembly);
  for (std::string Line; std::getline(Lines, Line);)
    if (std::regex_match(Line, kInstructionLine)) ++Count;
  return Count;
}

std::string Disassemble(const std::string &ImagePath, std::string *Error) {
  std::string Tool = LLVM_OBJDUMP;
  if (Tool.empty()) {
    *Error = "llvm-objdump not found (Debian package llvm)";
    return {};
  }
  if (FILE *Probe = std::fopen(ImagePath.c_str(), "rb")) {
    std::fclose(Probe);
  } else {
    *Error = "no image at " + ImagePath;
    return {};
  }
  // Standard error joins the listing, so that a failure below can quote what the tool said.
  std::string Command = "'" + Tool + "' -d --no-show-raw-insn '" + ImagePath + "' 2>&1";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) {
    *Error = "cannot run " + Tool;
    return {};
  }
  std::string Output;
  char Chunk[4096];
  for (size_t Got; (Got = std::fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0;) Output.append(Chunk, Got);
  // The pipe is drained first; the exit status then tells a full listing from a failed run.
  int Status = pclose(Pipe);
  if (Status == -1 || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    *Error = Tool + " failed on " + ImagePath + ": " + Output.substr(0, 500);
    return {};
  }
  return Output;
}

}  // namespace image_instructions
