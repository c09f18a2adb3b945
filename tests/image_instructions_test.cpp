// Every image we ship or boot must run where the firmware leaves SSE off:
// the built images are disassembled and any vector instruction fails the test.
#include "tests/image_instructions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#ifndef EFI_IMAGE_DIR
#error "EFI_IMAGE_DIR must name the directory of the built EFI images"
#endif
#ifndef SHIPPED_EFI_IMAGES
#error "SHIPPED_EFI_IMAGES must list the images built without SSE"
#endif
#ifndef SSE_FIXTURE_EFI
#error "SSE_FIXTURE_EFI must name the image built with SSE allowed"
#endif

namespace {

using image_instructions::Disassemble;
using image_instructions::InstructionCount;
using image_instructions::VectorInstructions;

std::vector<std::string> ShippedImages() {
  std::vector<std::string> Names;
  std::istringstream List(SHIPPED_EFI_IMAGES);
  for (std::string Name; std::getline(List, Name, ',');)
    if (!Name.empty()) Names.push_back(Name);
  return Names;
}

struct LineCase {
  const char *Line;
  bool Vector;
};

class VectorInstructionLine : public testing::TestWithParam<LineCase> {};

TEST_P(VectorInstructionLine, IsFoundExactlyWhenItNeedsVectorState) {
  const LineCase &Case = GetParam();
  EXPECT_EQ(VectorInstructions(Case.Line).size(), Case.Vector ? 1u : 0u) << Case.Line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, VectorInstructionLine,
    testing::Values(
        // What the compiler emitted into the driver before it was built with
        // general registers only.
        LineCase{"   140001a2c:     \tmovaps\t%xmm6, 0x20(%rsp)", true},
        LineCase{"   140001a31:     \tmovups\t(%rdx), %xmm0", true},
        LineCase{"   140001a34:     \txorps\t%xmm0, %xmm0", true},
        LineCase{"   140001a37:     \tvmovdqu\t%ymm1, (%rcx)", true},
        LineCase{"   140001a3b:     \tvmovdqu64\t%zmm16, (%rcx)", true},
        LineCase{"   140001a41:     \tkmovw\t%k1, %eax", true}, LineCase{"   140001a45:     \tpxor\t%mm0, %mm0", true},
        LineCase{"   140001a48:     \tldmxcsr\t0x8(%rsp)", true}, LineCase{"   140001a4d:     \tvzeroupper", true},
        // General-register code, and text that only looks like a register.
        LineCase{"   140001a50:     \tmovq\t%rsp, %rbp", false},
        LineCase{"   140001a53:     \trep\t\tmovsb\t(%rsi), %es:(%rdi)", false},
        LineCase{"   140001a55:     \tcallq\t0x140002000 <xmm_helper>", false},
        LineCase{"   140001a5a:     \tmovl\t%r8d, %r10d", false}, LineCase{"0000000140001000 <.text>:", false},
        LineCase{"Disassembly of section .text:", false}));

TEST(ImageInstructions, ShippedAndBootedImagesUseGeneralRegistersOnly) {
  std::vector<std::string> Names = ShippedImages();
  // The driver and its caller, the test platform and a booted test app at least.
  for (const char *Needed : {"RecoveryLaunch", "RecoveryStart", "E2ePlatform", "E2eLauncher"})
    ASSERT_NE(std::find(Names.begin(), Names.end(), Needed), Names.end()) << Needed << " is not checked";
  for (const std::string &Name : Names) {
    std::string Path = std::string(EFI_IMAGE_DIR) + "/" + Name + ".efi";
    std::string Error;
    std::string Disassembly = Disassemble(Path, &Error);
    ASSERT_TRUE(Error.empty()) << Error;
    // An empty listing would pass the check below without proving anything.
    ASSERT_GT(InstructionCount(Disassembly), 10u) << Name << ": no instructions disassembled";
    std::vector<std::string> Found = VectorInstructions(Disassembly);
    std::string First;
    for (size_t i = 0; i < Found.size() && i < 5; ++i) First += "\n  " + Found[i];
    EXPECT_TRUE(Found.empty()) << Name << ".efi holds " << Found.size() << " vector instructions:" << First;
  }
}

TEST(ImageInstructions, AnImageBuiltWithSseIsCaught) {
  std::string Error;
  std::string Disassembly = Disassemble(SSE_FIXTURE_EFI, &Error);
  ASSERT_TRUE(Error.empty()) << Error;
  EXPECT_FALSE(VectorInstructions(Disassembly).empty()) << Disassembly;
}

}  // namespace
