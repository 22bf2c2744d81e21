# The LED class with its triggers and blinking, and the power-supply class
# with its files, uevents and LED triggers, on test LEDs and supplies.
drelm_test(NAME ktest-leds KTEST CLEAN SOURCES ${CMAKE_CURRENT_LIST_DIR}/leds_test.cpp)
