#pragma once
// The JSON layer: documents, references into them, files, texts and the request check.
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmlib/json/DocumentCreator.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonRpcPacket.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/ValueCopy.h"
#include "qdrmlib/json/ValueReference.h"
