# A fresh agent enrols, announces itself and relays.
orv_e2e_test(e2e_enrol SOURCES enrol_test.cpp)
