// The cross-module test COM server: its identifiers and interfaces, as a client module sees them.
// The type library (ComServer.tlb.txt) describes the same interfaces.
#pragma once

#include "OrvCom.h"

ORV_DEFINE_GUID(LIBID_OrvItComServerLib, "8982B765-2428-4513-A8B9-2511EE6271B8");
ORV_DEFINE_GUID(CLSID_OrvItDual, "DC733826-E77F-4197-A2E8-0B1277B2DF97");
ORV_DEFINE_GUID(CLSID_OrvItSource, "423B6076-C2DB-47AC-8F6C-6F16463E9DA8");
#define ORV_IT_APPID L"{6227D1E0-2473-4CDA-8C2E-55ED11C4BFC9}"

// Dual, aggregatable class OrvItDual ("OrvIt.Dual.1").
interface IOrvItDual : public IDispatch {
  // DISPID 1: sum = a + b.
  STDMETHOD(Add)(LONG a, LONG b, LONG* sum) = 0;
  // DISPID 2: a copy of the text.
  STDMETHOD(Echo)(BSTR text, BSTR* copy) = 0;
  // DISPID 3: reports `description` as error information of this class and interface and returns hr.
  STDMETHOD(Fail)(BSTR description, LONG hr) = 0;
  // DISPID 4, property get: "OrvItDual".
  STDMETHOD(get_Name)(BSTR* name) = 0;
};
ORV_DEFINE_IID(IOrvItDual, "9868922F-9660-4135-AAB3-6DB2731BDB41");

// Class OrvItSource ("OrvIt.Source.1"), not aggregatable, with a connection point for IOrvItEvents.
interface IOrvItSource : public IDispatch {
  // DISPID 1: calls OnValue(value) on every connected sink.
  STDMETHOD(Fire)(LONG value) = 0;
  // DISPID 2, property get: the number of connected sinks.
  STDMETHOD(get_SinkCount)(LONG* count) = 0;
};
ORV_DEFINE_IID(IOrvItSource, "9868922F-9660-4135-AAB3-6DB2731BDB42");

// The events' dispinterface: OnValue is DISPID 1 with one VARIANT (VT_I4) argument.
interface IOrvItEvents : public IDispatch {};
ORV_DEFINE_IID(IOrvItEvents, "9868922F-9660-4135-AAB3-6DB2731BDB43");
#define DISPID_IOrvItEvents_OnValue 1
