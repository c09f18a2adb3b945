// Reading the instructions of a built EFI image: U-Boot (and any firmware
// that leaves CR4.OSFXSR clear) faults on the first SSE or AVX instruction,
// so the images we ship or boot must hold none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace image_instructions {

// The lines of an llvm-objdump disassembly (AT&T syntax) whose instruction
// needs SSE, AVX or MMX state: any xmm, ymm, zmm, mm or AVX-512 mask register
// operand, or an instruction that touches MXCSR or the upper vector state.
std::vector<std::string> VectorInstructions(const std::string &Disassembly);

// How many instruction lines the disassembly holds: an empty or unreadable
// listing must not pass for a clean one.
size_t InstructionCount(const std::string &Disassembly);

// Runs llvm-objdump over the image's code. Empty when the tool or the image
// is missing; Error then says why.
std::string Disassemble(const std::string &ImagePath, std::string *Error);

}  // namespace image_instructions
