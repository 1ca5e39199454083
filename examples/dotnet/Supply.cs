// Supply.cs - a minimal C# application of the tlv32225 driver through its
// .NET binding (Talvo.dll): log in, read the box's identity, set the
// programmable supply, log out.  Every failure is printed with its code and text.
//
//   mcs -r:Talvo.dll Supply.cs         (Mono; on Windows: csc -r:Talvo.dll Supply.cs)
//   mono Supply.exe [VALUE]            the supply value, 0..255 (default 125)
//
// Talvo.dll finds the library by its name: tlv32225.dll beside the program on
// Windows, libtlv32225.so through the loader's path elsewhere.
// Exit status 0 when every call succeeded, 1 otherwise.
using System;
using Talvo;

internal static class Supply
{
    private static int Main(string[] args)
    {
        int value = args.Length > 0 ? int.Parse(args[0]) : 125;
        try
        {
            using (TalvoBox box = new TalvoBox())
            {
                SystemID id = box.GetSystemID();
                Console.WriteLine("Box: \"{0}\" \"{1}\" \"{2}\" \"{3}\", driver {4}", id.S1, id.S2, id.S3, id.S4,
                                  id.DriverVersion);
                box.SetProgrammableVoltageSupply(value);
                Console.WriteLine("Supply set to {0}", box.GetProgrammableVoltageSupply());
            }
            return 0;
        }
        catch (TalvoException e)
        {
            Console.Error.WriteLine("{0} failed with error {1}: {2}", e.Export, (int)e.Code, e.Text);
        }
        catch (ArgumentOutOfRangeException e)
        {
            Console.Error.WriteLine(e.Message);
        }
        return 1;
    }
}
