# The I2C core and SMBus on a test adapter with a register-file chip.
drelm_test(NAME ktest-i2c CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/i2c_test.cpp)
# Chip drivers on a test adapter with modelled chips: the gyroscope and
# the infra-red receivers.
drelm_test(NAME ktest-i2c-chips CLEAN KTEST SOURCES ${CMAKE_CURRENT_LIST_DIR}/chips_test.cpp)
