#pragma once

// Test entry of the tests of the core: a QCoreApplication in the test
// environment of testenv.h, so that they link no Gui, Widgets or WebKit.

#include <QCoreApplication>

#include "testenv.h"

#define QUILLARY_CORE_TEST_MAIN(TestObject) QUILLARY_TEST_MAIN_WITH(QCoreApplication, TestObject)
