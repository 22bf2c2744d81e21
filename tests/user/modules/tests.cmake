# Loadable modules built by the project and a program that loads them:
# linking against the export table and against another module, parameters,
# /proc/modules and /sys/module, references and unloading, and malformed
# images refused.
if(PROJECT_NAME STREQUAL "drelm_kernel")
  # drelm_module(<name> <sources>): <name>.ko, a relocatable object linked
  # with the kernel's flags and long calls (a module lies far from the
  # kernel's text), plus the module record pointing at its init and exit
  # functions and the tags the loader reads.
  function(drelm_module name)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/modules)
    file(GENERATE OUTPUT ${dir}/${name}.mod.cpp CONTENT
"#include <drelm/module.h>
extern \"C\" {
int init_module(void) __attribute__((weak));
void cleanup_module(void) __attribute__((weak));
module __this_module __attribute__((section(\".gnu.linkonce.this_module\"), used)) = {
    .name = \"${name}\",
    .init = init_module,
    .exit = cleanup_module,
};
}
MODULE_INFO(vermagic, VERMAGIC_STRING);
MODULE_INFO(intree, \"Y\");
")
    add_library(${name}_modobjs OBJECT ${ARGN} ${dir}/${name}.mod.cpp)
    target_compile_definitions(${name}_modobjs PRIVATE MODULE)
    target_compile_options(${name}_modobjs PRIVATE -mlong-calls -fno-addrsig ${DRELM_KERNEL_CHECKS})
    set(lds ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/module.lds)
    add_custom_command(OUTPUT ${dir}/${name}.ko
      COMMAND ${LLD_LINKER} -r -T ${lds} -o ${dir}/${name}.ko $<TARGET_OBJECTS:${name}_modobjs>
      DEPENDS $<TARGET_OBJECTS:${name}_modobjs> ${lds}
      COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${name}_ko DEPENDS ${dir}/${name}.ko)
  endfunction()

  set(mod_src ${CMAKE_CURRENT_LIST_DIR})
  drelm_module(modtest_base ${mod_src}/modtest_base.cpp)
  drelm_module(modtest_user ${mod_src}/modtest_user.cpp)
  drelm_module(modtest_perm ${mod_src}/modtest_perm.cpp)
  drelm_module(modtest_clock ${mod_src}/modtest_clock.cpp)
  drelm_module(modtest_persona ${mod_src}/modtest_persona.cpp)
  # A key manager for the IPsec tests (user-xfrm).
  drelm_module(xfrm_testkm ${mod_src}/xfrm_testkm.cpp)

  drelm_user_program(module_test)
  set(mods ${CMAKE_CURRENT_BINARY_DIR}/modules)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/module_test.list CONTENT
"dir /dev 0755 0 0
nod /dev/console 0600 0 0 c 5 1
nod /dev/modtest 0666 0 0 c 10 240
nod /dev/modclock 0666 0 0 c 240 0
dir /proc 0755 0 0
dir /sys 0755 0 0
dir /lib 0755 0 0
dir /lib/modules 0755 0 0
file /lib/modules/modtest_base.ko ${mods}/modtest_base.ko 0644 0 0
file /lib/modules/modtest_user.ko ${mods}/modtest_user.ko 0644 0 0
file /lib/modules/modtest_perm.ko ${mods}/modtest_perm.ko 0644 0 0
file /lib/modules/modtest_clock.ko ${mods}/modtest_clock.ko 0644 0 0
file /lib/modules/modtest_persona.ko ${mods}/modtest_persona.ko 0644 0 0
file /init $<TARGET_FILE:module_test> 0755 0 0
")
endif()
drelm_test(NAME user-modules SOURCES image.cpp ARCHIVE ${CMAKE_CURRENT_BINARY_DIR}/module_test.list
  DEPENDS module_test modtest_base_ko modtest_user_ko modtest_perm_ko modtest_clock_ko modtest_persona_ko
          # The module files themselves, so that the archive follows a changed module.
          ${mods}/modtest_base.ko ${mods}/modtest_user.ko ${mods}/modtest_perm.ko ${mods}/modtest_clock.ko
          ${mods}/modtest_persona.ko
  ENDING panic CLEAN
  EXPECT "modules tests: start" "modules tests: 8 passed, 0 failed"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
  SIMARGS --stop-at-panic)
