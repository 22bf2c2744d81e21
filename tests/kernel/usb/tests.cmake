# The EHCI and OHCI drivers on controllers whose registers are memory:
# qTD and TD chains, periodic placement and budgets, root-hub requests,
# done-list completion codes.
drelm_test(NAME ktest-usb-hcd KTEST CLEAN
  SOURCES usb/hcd_test.cpp)
