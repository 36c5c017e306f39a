#pragma once

// Test entry of the tests that need the window's libraries (the main window, the
// web view, images): a QApplication in the test environment of testenv.h.

#include <QApplication>

#include "testenv.h"

#define QUILLARY_TEST_MAIN(TestObject) QUILLARY_TEST_MAIN_WITH(QApplication, TestObject)
