// The binding's tests under Mono, against the library and the emulator
// (dotnet/tests/run.sh starts the emulator and points the settings at it).
//
//   TalvoTests.exe sweep SCRIPT   calls each line's export through TalvoBox and
//                                 prints one JSON object a line (compare.py sets
//                                 them beside the tool's run of the same script)
//   TalvoTests.exe checks         the checks below; TALVO_BOX_LOG names the
//                                 emulator's frame log, TALVO_LANG_FILE the
//                                 English language file
using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Text;
using Talvo;

internal static class TalvoTests
{
    private static int Main(string[] args)
    {
        if (args.Length == 2 && args[0] == "sweep")
            return Sweep(args[1]);
        if (args.Length == 1 && args[0] == "checks")
            return Checks();
        Console.Error.WriteLine("usage: TalvoTests.exe sweep SCRIPT | checks");
        return 2;
    }

    // ---- every export once -------------------------------------------------------

    private static int Sweep(string script)
    {
        using (TalvoBox box = new TalvoBox())
        {
            foreach (string raw in File.ReadAllLines(script))
            {
                string line = raw.Trim();
                if (line.Length == 0 || line.StartsWith("#"))
                    continue;
                string[] words = line.Split((char[])null, StringSplitOptions.RemoveEmptyEntries);
                MethodInfo m = typeof(TalvoBox).GetMethod(words[0]);
                if (m == null)
                    throw new InvalidOperationException("TalvoBox has no method " + words[0]);
                object[] callArgs = Arguments(m, words.Skip(1).ToArray());
                object value;
                try
                {
                    value = m.Invoke(box, callArgs);
                }
                catch (TargetInvocationException e)
                {
                    TalvoException t = e.InnerException as TalvoException;
                    if (t == null)
                        throw;
                    Console.WriteLine("{{\"call\": {0}, \"ok\": false, \"code\": {1}}}", Json(line), (int)t.Code);
                    return 0;  // the tool stops at the first failure too
                }
                Console.WriteLine("{{\"call\": {0}, \"ok\": true, \"value\": {1}}}", Json(line),
                                  m.ReturnType == typeof(void) ? "null" : Json(value));
            }
        }
        return 0;
    }

    // The script's words as the method's arguments: the tool's forms of ints
    // (decimal or 0x), texts, hexadecimal blocks, and a bitstream's words
    // (BYTE1 WORD1 WORD2 BYTE2 BITS DATA, or WORD1 BITS DATA).
    private static object[] Arguments(MethodInfo m, string[] words)
    {
        ParameterInfo[] ps = m.GetParameters();
        if (ps.Length == 1 && ps[0].ParameterType == typeof(Bitstream))
        {
            int[] n = words.Take(words.Length - 1).Select(Int).ToArray();
            byte[] data = Hex(words[words.Length - 1]);
            return new object[] { n.Length == 5 ? new Bitstream(data, n[4], n[0], n[1], n[2], n[3])
                                                : new Bitstream(data, n[1], 0, n[0]) };
        }
        if (ps.Length != words.Length)
            throw new InvalidOperationException(m.Name + " takes " + ps.Length + " arguments");
        object[] a = new object[ps.Length];
        for (int i = 0; i < ps.Length; ++i)
        {
            Type t = ps[i].ParameterType;
            a[i] = t == typeof(int) ? Int(words[i]) : t == typeof(byte[]) ? (object)Hex(words[i]) : words[i];
        }
        return a;
    }

    private static int Int(string w)
    {
        return w.StartsWith("0x") ? int.Parse(w.Substring(2), NumberStyles.HexNumber) : int.Parse(w);
    }

    private static byte[] Hex(string w)
    {
        byte[] b = new byte[w.Length / 2];
        for (int i = 0; i < b.Length; ++i)
            b[i] = byte.Parse(w.Substring(2 * i, 2), NumberStyles.HexNumber);
        return b;
    }

    private static string Json(object v)
    {
        if (v == null)
            return "null";
        if (v is bool)
            return (bool)v ? "true" : "false";
        if (v is int || v is TalvoErrorCode)
            return Convert.ToInt32(v).ToString();
        if (v is string)
        {
            StringBuilder s = new StringBuilder("\"");
            foreach (char c in (string)v)
            {
                if (c == '"' || c == '\\')
                    s.Append('\\').Append(c);
                else if (c < 0x20 || c > 0x7E)
                    s.AppendFormat("\\u{0:x4}", (int)c);
                else
                    s.Append(c);
            }
            return s.Append('"').ToString();
        }
        if (v is byte[])
            return "[" + string.Join(", ", ((byte[])v).Select(b => b.ToString()).ToArray()) + "]";
        // A Bitstream or a result of several outputs: its properties, by their C names.
        List<string> fields = new List<string>();
        foreach (PropertyInfo p in v.GetType().GetProperties())
            fields.Add(Json(char.ToLowerInvariant(p.Name[0]) + p.Name.Substring(1)) + ": " + Json(p.GetValue(v, null)));
        return "{" + string.Join(", ", fields.ToArray()) + "}";
    }

    // ---- the checks ----------------------------------------------------------------

    private static int failures;

    private static void Check(bool ok, string what)
    {
        if (!ok)
        {
            ++failures;
            Console.WriteLine("FAILED: " + what);
        }
    }

    // The emulator's frame log: one line per frame it received.
    private static int FramesSeen()
    {
        string path = Environment.GetEnvironmentVariable("TALVO_BOX_LOG");
        return File.Exists(path) ? File.ReadAllLines(path).Length : 0;
    }

    private static string LanguageText(int code)
    {
        string key = string.Format("Error{0:D3}=", code);
        foreach (string l in File.ReadAllLines(Environment.GetEnvironmentVariable("TALVO_LANG_FILE"),
                                               Encoding.GetEncoding(28591)))
            if (l.StartsWith(key))
                return l.Substring(key.Length).Replace("\"\"", "\n");
        throw new KeyNotFoundException(key);
    }

    private static readonly KeyValuePair<string, Action<TalvoBox>>[] OutOfRange =
    {
        Case("value", b => b.SetOutputVoltage(256)),
        Case("value", b => b.SetOutputVoltage(-1)),
        Case("w1", b => b.SetTimingSpec(65536)),
        Case("b3", b => b.SetOutput4Specification(0, 0, 256)),
        Case("w4", b => b.SetInputTimingComSpec(0, 0, 0, 0, 0, 0, 70000)),
        Case("code", b => b.GetErrorString(256)),
        Case("id", b => b.SetTalvoUserID("ABCDEFG")),
        Case("id", b => b.SetTalvoUserID("AB\0CD")),
        Case("port", b => b.SetSwitchSettings("OUT5", "INT", 0)),
        Case("mode", b => b.SetSwitchSettings("OUT1", "INTX", 0)),
        Case("settings", b => b.SetComSettings("COM1,19200\u20ac", 0)),
        Case("page", b => b.DownLoadProgramPage(0, 0, new byte[65])),
        Case("w2", b => b.DownLoadProgramPage(0, 65536, new byte[64])),
        Case("blockSize", b => b.BuildBitstream(0, 0, 0, 0, 17, new byte[2])),
        Case("bits", b => b.SetOutputBitStream(new Bitstream(new byte[1], 9))),
        Case("word1", b => b.SetPin3DataOutputBitStream(new Bitstream(new byte[1], 8, 0, 65536))),
    };

    private static KeyValuePair<string, Action<TalvoBox>> Case(string param, Action<TalvoBox> call)
    {
        return new KeyValuePair<string, Action<TalvoBox>>(param, call);
    }

    private static int Checks()
    {
        using (TalvoBox box = new TalvoBox())
        {
            // A value outside its range raises before anything is sent: the
            // emulator sees no frame, and no error code is left behind.
            foreach (KeyValuePair<string, Action<TalvoBox>> c in OutOfRange)
            {
                int before = FramesSeen();
                string got = "nothing";
                try
                {
                    c.Value(box);
                }
                catch (ArgumentOutOfRangeException e)
                {
                    got = e.ParamName;
                }
                Check(got == c.Key, "out of range " + c.Key + ": raised for " + got);
                Check(FramesSeen() == before, "out of range " + c.Key + ": the emulator saw a frame");
            }
            Check(NativeMethods.GetLastTalvoError() == 0, "a refused argument left an error code");
            // The ends of a range are in it, and are sent.
            int sent = FramesSeen();
            box.SetOutputVoltage(255);
            box.SetOutputVoltage(0);
            box.SetTimingSpec(65535);
            box.DownLoadProgramPage(0, 65535, new byte[64]);
            box.SetSwitchSettings("out4", "ext", 0);
            Check(box.GetSwitchSettings().Equals(box.GetSwitchSettings()) && box.GetSwitchSettings().Port == "OUT4",
                  "a choice in lower case is one of the choices");
            box.SetSwitchSettings("NONE", "NONE", 0);
            Check(FramesSeen() == sent + 4, "the ends of the ranges sent " + (FramesSeen() - sent) + " frames, not 4");

            // Texts are Latin-1 both ways, and the out-buffers are read to their
            // documented sizes (the emulator's first identity text is 20 bytes).
            box.SetTalvoUserID("\u00c4b\u00fc1\u00ff6");
            string id = box.GetTalvoUserID();
            Check(id == "\u00c4b\u00fc1\u00ff6", "the user id came back as " + id);
            SystemID sys = box.GetSystemID();
            Check(sys.S1 == Environment.GetEnvironmentVariable("TALVO_ID1") && sys.S1.Length == 20,
                  "the 20 characters of s1 came back as " + sys.S1);
            Check(sys.DriverVersion == "2.25" || sys.DriverVersion.Length == 4, "driverVersion is " + sys.DriverVersion);
            Check(box.GetComSettings().StartsWith("COM1,"), "GetComSettings gives " + box.GetComSettings());

            // A box's refusal: its code and the library's text of it; the code is
            // read, and so cleared.
            TalvoException refused = Raised(() => box.ExecuteCommandSequence(9));
            Check(refused != null && (int)refused.Code == 6 && refused.Export == "ExecuteCommandSequence",
                  "an empty sequence: " + refused);
            Check(refused != null && refused.Text == box.GetErrorString(6), "the refusal's text is " +
                  (refused == null ? "" : refused.Text));
            Check(box.GetLastTalvoError() == TalvoErrorCode.Ok, "the code was not cleared");

            // The library's own code, with the text of the language file.
            NativeMethods.Logout();
            int frames = FramesSeen();
            TalvoException notIn = Raised(() => box.SetOutputVoltage(1));
            Check(notIn != null && notIn.Code == TalvoErrorCode.NotLoggedIn, "without a login: " + notIn);
            Check(notIn != null && notIn.Text == LanguageText(205), "205's text: " + (notIn == null ? "" : notIn.Text));
            Check(notIn != null && notIn.Message.StartsWith("SetOutputVoltage failed with error 205: "),
                  "the message is " + (notIn == null ? "" : notIn.Message));
            Check(FramesSeen() == frames, "a command without a login was sent");
            box.Login(1);

            // One box per process.
            bool second = false;
            try
            {
                new TalvoBox().Dispose();
                second = true;
            }
            catch (InvalidOperationException)
            {
            }
            Check(!second, "a second TalvoBox opened while one is open");
            Check(NativeMethods.AnyLoggedIn() == 1, "the refused second box logged the first out");

            // Dispose logs out, once; the box is then closed, and another can open.
            box.Dispose();
            Check(NativeMethods.AnyLoggedIn() == 0, "Dispose did not log out");
            box.Dispose();
            frames = FramesSeen();
            bool closed = false;
            try
            {
                box.SetOutputVoltage(1);
            }
            catch (ObjectDisposedException)
            {
                closed = true;
            }
            Check(closed && FramesSeen() == frames, "a disposed box still calls the library");
        }
        using (TalvoBox again = new TalvoBox())
            Check(NativeMethods.AnyLoggedIn() == 1 && again.GetSystemStatus(), "a new box after Dispose is not logged in");
        Check(NativeMethods.AnyLoggedIn() == 0, "leaving the using block did not log out");

        // A box on a port that leads nowhere (run.sh maps COM2 to a missing
        // device) raises with the code of the port and leaves nobody logged in.
        TalvoException badPort = null;
        try
        {
            new TalvoBox("COM2", 19200).Dispose();
        }
        catch (TalvoException e)
        {
            badPort = e;
        }
        Check(badPort != null && badPort.Code == TalvoErrorCode.PortOpen,
              "a login on a port that leads nowhere: " + badPort);
        Check(NativeMethods.AnyLoggedIn() == 0, "a failed login left a login behind");

        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }

    private static TalvoException Raised(Action call)
    {
        try
        {
            call();
        }
        catch (TalvoException e)
        {
            return e;
        }
        return null;
    }
}
