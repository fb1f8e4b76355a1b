# The Carrier program moving files both ways with the simulated server.
orv_e2e_test(e2e_filetransfer SOURCES filetransfer_test.cpp)
