# Builds PE/COFF EFI images with clang and lld-link next to the host build.
# One CMake project can have only one C++ compiler, so the firmware objects
# are compiled by custom commands that carry their own flags and depfiles.

find_program(EFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
# The image checks disassemble what we build; the disassembler that comes with
# the compiler in use is the first choice.
get_filename_component(EFI_CLANG_REAL ${EFI_CLANGXX} REALPATH)
get_filename_component(EFI_CLANG_BIN ${EFI_CLANG_REAL} DIRECTORY)
find_program(LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 llvm-objdump-15 llvm-objdump-16
             HINTS ${EFI_CLANG_BIN})
if(NOT LLVM_OBJDUMP)
  message(WARNING "llvm-objdump not found (package llvm): the image instruction checks will fail")
  set(LLVM_OBJDUMP "")
endif()

set(EFI_CXX_FLAGS
  --target=x86_64-unknown-windows
  -std=c++20
  -ffreestanding -nostdlibinc
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -mno-red-zone -mno-stack-arg-probe -fno-stack-protector
  -fno-asynchronous-unwind-tables
  -ffunction-sections -fdata-sections
  # A switch lowered to a jump table puts its table in the code section, where
  # the image checks, disassembling the code straight through, would read its
  # offsets as instructions; compares keep the code section all code.
  -fno-jump-tables
  # Flash is what an image costs the platform, and the driver's time goes to
  # firmware calls, not its own code: the smallest code wins. Link-time
  # optimisation over the whole image drops what no caller needs across units.
  -Oz -flto -Wall -Wextra -Werror -Wno-unused-parameter
  -DRECOVERY_LAUNCH_FIRMWARE=1
  -I${CMAKE_SOURCE_DIR}
  # Integrators sign and archive what they ship and must be able to rebuild
  # it bit for bit from the same commit in any folder: a path the compiler
  # would write into the image (__FILE__, a variant's debug data) is written
  # relative to the source tree.
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

# UEFI promises no SSE state to a driver: U-Boot hands over with CR4.OSFXSR
# clear, where the first xmm instruction is an invalid-opcode fault. Nothing we
# ship or boot does floating point, so the compiler gets general registers only
# (it would otherwise save, copy and zero through xmm registers).
set(EFI_NO_SSE_FLAGS -mgeneral-regs-only)

# The PE header's time stamp would be the time of the link; a hash of the
# image's contents takes its place, so two links of the same objects agree.
set(EFI_REPRODUCIBLE_LINK_FLAGS /Brepro)

# add_efi_image(<name> SUBSYSTEM <efi_application|efi_boot_service_driver>
#               ENTRY <symbol> SOURCES <files...> [DEFINES <NAME=VALUE>...] [WITH_SSE])
# produces ${CMAKE_BINARY_DIR}/efi/<name>.efi and a target <name>. WITH_SSE
# lets the compiler use SSE: only for the fixture that proves the image
# checker finds it, never for an image that is shipped or booted. DEFINES
# become -D options of every compile of the image.
function(add_efi_image name)
  cmake_parse_arguments(EFI "WITH_SSE" "SUBSYSTEM;ENTRY" "SOURCES;DEFINES" ${ARGN})
  set(flags ${EFI_CXX_FLAGS})
  foreach(define IN LISTS EFI_DEFINES)
    list(APPEND flags -D${define})
  endforeach()
  if(NOT EFI_WITH_SSE)
    list(APPEND flags ${EFI_NO_SSE_FLAGS})
  endif()
  set(objdir ${CMAKE_BINARY_DIR}/efi-obj/${name})
  set(objs)
  foreach(src IN LISTS EFI_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EFI_CLANGXX} ${flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "EFI compile ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/efi/${name}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/efi
    COMMAND ${EFI_LLD_LINK} /nologo /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY}
            /nodefaultlib /opt:ref /opt:icf /debug:none ${EFI_REPRODUCIBLE_LINK_FLAGS} /out:${out} ${objs}
    DEPENDS ${objs}
    COMMENT "EFI link ${name}.efi"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  set_property(TARGET ${name} PROPERTY EFI_FILE ${out})
  if(NOT EFI_WITH_SSE)
    set_property(GLOBAL APPEND PROPERTY EFI_NO_SSE_IMAGES ${name})
  endif()
endfunction()
