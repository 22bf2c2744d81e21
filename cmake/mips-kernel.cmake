# Toolchain for the kernel and the user test programs: clang for little-endian
# MIPS32 release 1, soft-float, o32, no PIC, no small-data section.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(triple mipsel-unknown-elf)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_ASM_COMPILER_TARGET ${triple})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

execute_process(COMMAND clang -print-resource-dir
                OUTPUT_VARIABLE clang_resource_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE)

set(mips_flags "-march=mips32 -EL -msoft-float -mno-abicalls -fno-pic -G0 -mno-gpopt -ffreestanding -fno-builtin -nostdinc -isystem ${clang_resource_dir}/include")
set(CMAKE_C_FLAGS_INIT "${mips_flags}")
set(CMAKE_ASM_FLAGS_INIT "${mips_flags}")
set(CMAKE_CXX_FLAGS_INIT "${mips_flags} -fno-exceptions -fno-rtti -fno-threadsafe-statics")

find_program(LLD_LINKER ld.lld REQUIRED)
set(CMAKE_C_LINK_EXECUTABLE "${LLD_LINKER} <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_LINK_EXECUTABLE "${LLD_LINKER} <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
